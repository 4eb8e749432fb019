#!/bin/sh
# SPDX-License-Identifier: MIT
# test_completion.sh - the shells' completion of zorv, as the build writes
# it from the tool's option tables.
#
#   test_completion.sh ZORV BASH_SCRIPT ZSH_SCRIPT
#
# The scripts are what `zorv completion` prints now; bash offers, for each
# command, exactly the options of its --help, and the values that fit an
# option (files, interfaces, ciphers); the zsh script parses and names
# every command. Exit status 77 without bash.
set -u

ZORV=$1
BASH_SCRIPT=$2
ZSH_SCRIPT=$3

command -v bash >/dev/null 2>&1 || { echo "skipped: no bash"; exit 77; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$ZORV" completion bash >"$T/bash" || fail "zorv completion bash exited with $?"
"$ZORV" completion zsh >"$T/zsh" || fail "zorv completion zsh exited with $?"
cmp -s "$T/bash" "$BASH_SCRIPT" || fail "the built bash completion is not what the tool writes"
cmp -s "$T/zsh" "$ZSH_SCRIPT" || fail "the built zsh completion is not what the tool writes"
bash -n "$BASH_SCRIPT" || fail "the bash completion does not parse"

# offered WORD...: what bash offers for the command line WORD... (the last
# word being completed), one a line, sorted.
offered() {
    # shellcheck disable=SC2016 # expanded by the inner bash
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zorv
             printf "%s\n" "${COMPREPLY[@]}"' _ "$BASH_SCRIPT" "$@" | grep . | sort
}
# help_options CMD: the options of `zorv CMD --help`, one a line, sorted.
help_options() {
    # shellcheck disable=SC2086 # the command, or none
    "$ZORV" $1 --help | grep -oE -- '^  -[a-zA-Z](,--[a-z][a-z-]*)?|^  --[a-z][a-z-]*' |
        sed 's/^  //' | tr ',' '\n' | sort
}

commands=$("$ZORV" --help | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }' | sort)
[ -n "$commands" ] || fail "zorv --help lists no commands"
offered zorv "" | grep -v '^-' >"$T/commands"
printf '%s\n' "$commands" | cmp -s - "$T/commands" ||
    fail "commands offered differ from --help: $(diff "$T/commands" - <<EOF
$commands
EOF
)"
for cmd in $commands; do
    help_options "$cmd" >"$T/want"
    offered zorv "$cmd" - >"$T/got"
    cmp -s "$T/want" "$T/got" ||
        fail "zorv $cmd: options offered differ from --help (< help, > offered): $(diff "$T/want" "$T/got" | grep '^[<>]' | tr '\n' ' ')"
    grep -q "^    $cmd)$" "$ZSH_SCRIPT" || fail "the zsh completion has no case for $cmd"
done

# Values, by what the option takes.
mkdir "$T/files"
: >"$T/files/bus.key"
: >"$T/files/bus.pcap"
# line (words, | apart)|what is offered (space apart)
while IFS='|' read -r words want; do
    # shellcheck disable=SC2086 # the words of the case
    got=$(offered $words | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "zorv completion of '$words': '$got', want '$want'"
done <<EOF
zorv re|record replay 
zorv record --ro|--rotate 
zorv watch --key-file $T/files/bus.k|$T/files/bus.key 
zorv record $T/files/bus.p|$T/files/bus.pcap 
zorv send --cipher h|hmac-sha256 
zorv watch -i l|lo 
zorv watch --port 7|
zorv -V|-V 
zorv completion z|
zorv bridge --cafi|--cafile 
EOF
got=$(offered zorv sandbox ech)
printf '%s\n' "$got" | grep -qx echo || fail "zorv sandbox: no command offered for 'ech': $got"
[ -z "$(offered zorv sandbox sh -)" ] || fail "zorv sandbox sh: the tool's options offered for the command's"

if command -v zsh >/dev/null 2>&1; then
    zsh -n "$ZSH_SCRIPT" || fail "the zsh completion does not parse"
    # Loaded by zsh's completion system, it defines its function.
    # shellcheck disable=SC2016 # zsh's own
    zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -d "$2/zcompdump"
               autoload -Uz _zorv; whence -w _zorv' _ "$(dirname "$ZSH_SCRIPT")" "$T" >"$T/zsh.out" 2>&1 ||
        fail "zsh cannot load the completion: $(cat "$T/zsh.out")"
    # And completes in an interactive zsh on a terminal of its own (zpty):
    # a command, then an option of it, each waited for with a deadline.
    cat >"$T/drive.zsh" <<'EOF'
zmodload zsh/zpty zsh/datetime
zpty -b z 'zsh -f -i'
zpty -w z "PS1='%% '; fpath=($1 \$fpath); path=($2 \$path); autoload -Uz compinit; compinit -u -d $3/zdump"
# until_screen PATTERN: reads what the shell writes until it matches, for
# at most 10 s; fails otherwise.
screen=""
until_screen() {
    local deadline=$(( EPOCHREALTIME + 10 )) chunk
    while [[ ${screen//$'\r'/} != *$1* ]]; do
        (( EPOCHREALTIME < deadline )) || { print -r -- "never saw '$1' in: $screen"; exit 1 }
        if zpty -r -t z chunk; then screen+=$chunk; else sleep 0.05; fi
    done
}
zpty -w -n z $'zorv rec\t'
until_screen 'zorv record'
screen=""
zpty -w -n z $'\x15zorv record --rot\t'
until_screen 'zorv record --rotate'
print ok
EOF
    zsh -f "$T/drive.zsh" "$(dirname "$ZSH_SCRIPT")" "$(dirname "$ZORV")" "$T" >"$T/drive.out" 2>&1 ||
        fail "zsh did not complete: $(tr -d '\033' <"$T/drive.out" | tail -c 600)"
else
    echo "no zsh here: its script is checked only for its cases"
fi

if [ "$failures" -ne 0 ]; then
    echo "completion: $failures failure(s)" >&2
    exit 1
fi
echo "completion: all passed"
