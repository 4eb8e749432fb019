#!/bin/sh
# SPDX-License-Identifier: MIT
# check_manual_pages.sh GENERATOR MAP PAGES BUILT_MAN3 BUILT_LIBZORV
# Every exported name of the version script has its page source, each with
# every section, and nothing else has one (the generator's --check); each
# page that the build wrote renders with man -l without a warning, fits 80
# columns, names itself in its NAME line, and is in libzorv(3)'s SYNOPSIS
# and FUNCTIONS.
set -u
generator=$1
map=$2
pages=$3
man3=$4
libzorv=$5
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

python3 "$generator" --map "$map" --pages "$pages" --check || fail "a page source is missing or incomplete"
names=$(awk '/^ZORV_[0-9.]+[ \t]*\{/ { on = 1 } on && $1 ~ /^Zorv_[A-Za-z0-9_]+;$/ { sub(/;$/, "", $1); print $1 }' "$map")
[ -n "$names" ] || fail "no exported name in $map"
reference=$(MANWIDTH=80 man -l "$libzorv" 2>/dev/null | sed -n '/^FUNCTIONS/,/^[A-Z]/p')
synopsis=$(MANWIDTH=80 man -l "$libzorv" 2>/dev/null | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p')
version=$(sed -n 's/^#define ZORV_VERSION_STRING "\(.*\)"$/\1/p' "$(dirname "$map")/../include/zorv.h")
printf '%s\n' "$synopsis" | grep -q "ZORV_VERSION_STRING \"$version\"" ||
    fail "libzorv(3)'s SYNOPSIS does not give the version $version"
for name in $names; do
    page=$man3/$name.3
    [ -f "$page" ] || { fail "$name: no page $page"; continue; }
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$name: man -l warns: $warnings"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    # Columns, not bytes: in a UTF-8 locale man writes a hyphen where it
    # breaks a word as U+2010, three bytes in one column (groff 1.23 breaks
    # the pages' words where 1.22 did not).
    [ "$(printf '%s\n' "$text" | wc -L)" -le 80 ] || fail "$name: lines past 80 columns"
    printf '%s\n' "$text" | grep -A1 '^NAME' | grep -qE "^ *$name +- " || fail "$name: the NAME line does not name it"
    for section in SYNOPSIS DESCRIPTION "RETURN VALUE" "ERRORS AND LOG LINES" THREADS VERSION "SEE ALSO"; do
        printf '%s\n' "$text" | grep -qx "$section" || fail "$name: no $section"
    done
    printf '%s\n' "$reference" | grep -q "^ *$name(3)$" || fail "$name: not in the FUNCTIONS of libzorv(3)"
    printf '%s\n' "$synopsis" | grep -qE "[ *]${name}[(;]" || fail "$name: not declared in the SYNOPSIS of libzorv(3)"
done
if [ "$failures" -ne 0 ]; then
    echo "manual pages: $failures failure(s)" >&2
    exit 1
fi
echo "manual pages: $(echo "$names" | wc -w) names, each with its page"
