#!/bin/sh
# SPDX-License-Identifier: MIT
# check_boundary.sh VERSION_SCRIPT SOURCE_DIR - every function that the
# version script exports is defined once in SOURCE_DIR as a
# function-try-block that ends in ZORV_BOUNDARY (src/boundary.hpp), so
# that no exception crosses into a C caller.
set -eu
map=$1
src=$2
names=$(awk '$1 ~ /^Zorv_[A-Za-z0-9_]+;$/ { sub(/;$/, "", $1); print $1 }' "$map" |
    grep -v '^Zorv_error_log$')
[ -n "$names" ] || { echo "no function listed in $map" >&2; exit 1; }
status=0
for name in $names; do
    # The definition: a line at the left margin that names the function
    # after its return type, then the lines of its parameters up to the
    # line that opens the body; after the body's closing brace at the left
    # margin, the rule.
    verdict=$(awk -v name="$name" '
        state == 0 && $0 ~ "^[A-Za-z].*[ *]" name "\\(" && $0 !~ /;[ \t]*$/ { state = 1; file = FILENAME }
        state == 1 && /^try \{$/ { state = 2; next }
        state == 1 && /\{/ { print "plain " FILENAME; state = 0; exit }
        state == 2 && /^\}$/ { state = 3; next }
        state == 3 { print (/^ZORV_BOUNDARY\(/ ? "guarded " : "unguarded ") file; state = 0; exit }
        ' "$src"/*.cpp)
    case $verdict in
    guarded*) ;;
    "") echo "$name: no definition found in $src" >&2; status=1 ;;
    *) echo "$name: not behind the boundary rule (${verdict#* }): define it as try { ... } ZORV_BOUNDARY(failure)" >&2; status=1 ;;
    esac
done
[ "$status" -eq 0 ] && echo "every exported function of $map is behind the boundary rule"
exit "$status"
