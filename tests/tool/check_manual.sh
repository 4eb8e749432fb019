#!/bin/sh
# SPDX-License-Identifier: MIT
# check_manual.sh - every option of every zorv command in its --help is in
# the manual page, with the same short form, and nothing else is.
#
#   check_manual.sh ZORV MANPAGE
#
# The manual's SYNOPSIS lists each command's options (by their short form
# where they have one); its OPTIONS section has one entry per option.
set -u

ZORV=$1
PAGE=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The page's text with roff's \- as -.
sed 's/\\-/-/g' "$PAGE" >"$T/page"

# OPTIONS entries: the line after each .TP, as "short long" (short is "-"
# when there is none).
awk '/^\.SH OPTIONS/ { on = 1; next } /^\.SH / { on = 0 } on && prev == ".TP" { print } { prev = $0 }' \
    "$T/page" | while read -r line; do
    s=$(printf '%s\n' "$line" | grep -oE -- '(^|[" ])-[a-zA-Z]([" ]|$)' | tr -d '" ' | head -n 1)
    l=$(printf '%s\n' "$line" | grep -oE -- '--[a-z][a-z-]*' | head -n 1)
    [ -n "$l" ] && echo "${s:--} $l"
done | sort -u >"$T/entries"

long_of() {
    case $1 in
    --*) echo "$1" ;;
    *) awk -v s="$1" '$1 == s { print $2 }' "$T/entries" ;;
    esac
}

# The options of one command in its SYNOPSIS block, as long names.
synopsis_of() {
    awk -v cmd="$1" '
        /^\.SH SYNOPSIS/ { on = 1; next }
        /^\.SH / { on = 0 }
        !on { next }
        /^\.PP/ { block = 0; next }
        /^\.B zorv/ { block = ($3 == cmd) || (cmd == "" && NF == 2); next }
        block { print }' "$T/page" | grep -oE -- '(^|[[ ])-{1,2}[a-zA-Z][a-z-]*' | tr -d '[ ' |
        while read -r opt; do long_of "$opt"; done | sort -u
}

# The options in a --help text, as long names, and as "short long" pairs.
help_of() {
    grep -E '^  -' | grep -oE -- '^  (-[a-zA-Z],)?--[a-z][a-z-]*' | sed 's/^  //' |
        grep -vE -- '--help$' | sed 's/.*,//' | sort -u
}
pairs_of() {
    grep -oE -- '^  -[a-zA-Z],--[a-z][a-z-]*' | sed 's/^  //; s/,/ /' | grep -v -- '--help$' | sort -u
}

commands=$("$ZORV" --help | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
[ -n "$commands" ] || fail "zorv --help lists no commands"
for cmd in "" $commands; do
    # shellcheck disable=SC2086
    "$ZORV" $cmd --help >"$T/help" || fail "zorv $cmd --help exited with $?"
    help_of <"$T/help" >"$T/from-help"
    synopsis_of "$cmd" >"$T/from-page"
    if ! cmp -s "$T/from-help" "$T/from-page"; then
        fail "zorv ${cmd:-(no command)}: --help and the manual's SYNOPSIS differ (< help, > manual):"
        diff "$T/from-help" "$T/from-page" | grep '^[<>]' | sed 's/^/    /' >&2
    fi
    pairs_of <"$T/help" | while read -r short long; do
        grep -qx -- "$short $long" "$T/entries" ||
            echo "$cmd: $short,$long has no entry of that form in OPTIONS"
    done >"$T/pairs"
    if [ -s "$T/pairs" ]; then
        fail "short options differ:"
        sed 's/^/    /' "$T/pairs" >&2
    fi
    while read -r long; do
        awk -v l="$long" '$2 == l { found = 1 } END { exit !found }' "$T/entries" ||
            fail "zorv ${cmd:-(no command)}: $long has no entry in OPTIONS"
    done <"$T/from-help"
done
# Every entry in OPTIONS belongs to some command.
for cmd in "" $commands; do
    # shellcheck disable=SC2086
    "$ZORV" $cmd --help | help_of
done | sort -u >"$T/all-help"
awk '{ print $2 }' "$T/entries" | sort -u >"$T/all-page"
comm -13 "$T/all-help" "$T/all-page" | while read -r extra; do
    echo "FAIL: the manual documents $extra, which no command takes" >&2
    echo x
done | grep -q x && failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
    echo "manual: $failures check(s) failed" >&2
    exit 1
fi
echo "manual: every option of $(echo "$commands" | wc -w) commands matches --help"
