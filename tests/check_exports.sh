#!/bin/sh
# SPDX-License-Identifier: MIT
# check_exports.sh LIBRARY VERSION_SCRIPT - the shared library's dynamic
# symbol table holds every name that the version script lists, each in the
# version node that lists it, and nothing else of its own: no internal C++
# symbol, no template instance, no helper.
set -eu
lib=$1
map=$2
# "name node" for each name of the version script.
required=$(awk '
    /^[A-Za-z0-9_.]+[ \t]*\{/ { node = $1; sub(/\{.*/, "", node) }
    node != "" && $1 ~ /^Zorv_[A-Za-z0-9_]+;$/ { name = $1; sub(/;$/, "", name); print name, node }' "$map")
[ -n "$required" ] || { echo "no name listed in $map" >&2; exit 1; }

symbols=$(nm -D --defined-only "$lib") || { echo "nm cannot read $lib" >&2; exit 1; }
[ -n "$symbols" ] || { echo "no defined dynamic symbols in $lib" >&2; exit 1; }

status=0
# Lines are "value type name[@@version]"; version nodes are absolute (A)
# symbols named after the node.
unexpected=$(printf '%s\n' "$symbols" | awk '
    { name = $NF; sub(/@.*/, "", name) }
    $(NF-1) == "A" && name ~ /^ZORV_[0-9_.]+$/ { next }
    name !~ /^Zorv_/ { print }')
if [ -n "$unexpected" ]; then
    echo "exported beside the public interface:" >&2
    printf '%s\n' "$unexpected" >&2
    status=1
fi

versioned=$(printf '%s\n' "$symbols" | awk '{ print $NF }')
names=$(printf '%s\n' "$versioned" | sed 's/@.*//')
while read -r want node; do
    if ! printf '%s\n' "$names" | grep -qx "$want"; then
        echo "missing export: $want (listed in $node)" >&2
        status=1
    elif ! printf '%s\n' "$versioned" | grep -qxF "$want@@$node"; then
        echo "$want is not exported in its node $node:" \
            "$(printf '%s\n' "$versioned" | grep "^$want@" || true)" >&2
        status=1
    fi
done <<EOF
$required
EOF
# Each name has the one-line description of its manual page after it,
# distinct from every other's, as `man -k` shows it.
undescribed=$(awk '$1 ~ /^Zorv_[A-Za-z0-9_]+;$/ && $0 !~ /; *\/\* *[^ ].*\*\/ *$/ { print $1 }' "$map")
if [ -n "$undescribed" ]; then
    echo "$(basename "$map"): no description after (write it as NAME; /* what it is */): $(printf "%s " "$undescribed" | tr "\n" " ")" >&2
    status=1
fi
repeated=$(sed -n 's|^[ \t]*Zorv_[A-Za-z0-9_]*; */\* *\(.*[^ ]\) *\*/ *$|\1|p' "$map" | sort | uniq -d)
if [ -n "$repeated" ]; then
    echo "$(basename "$map"): descriptions given to more than one name: $repeated" >&2
    status=1
fi
# The log sink is a variable, not code.
if ! printf '%s\n' "$symbols" | awk '{ name = $NF; sub(/@.*/, "", name) }
        name == "Zorv_error_log" && $(NF-1) ~ /^[BDbd]$/ { found = 1 } END { exit !found }'; then
    echo "Zorv_error_log is not exported as data" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "exports: the $(printf '%s\n' "$required" | wc -l) names of $(basename "$map"), each in its node, nothing else"
exit "$status"
