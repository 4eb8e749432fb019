#!/bin/sh
# SPDX-License-Identifier: MIT
# check_test_names.sh BUILD_DIR - every CTest name is short and the same
# from run to run: letters, digits, '_', '.' and '/' only, and every
# parameterized case named by its suite's name generator, not by its index.
set -eu
names=$(ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "ctest lists no test in $1" >&2; exit 1; }
bad=$(printf '%s\n' "$names" | awk '
    length > 100 || /[^A-Za-z0-9_.\/]/ { print; next }
    { n = split($0, part, "/"); for (i = 1; i <= n; i++) if (part[i] ~ /^[0-9]+$/) { print; next } }')
if [ -n "$bad" ]; then
    echo "test names that are long, hold other characters or end in an index" \
        "(give the INSTANTIATE_TEST_SUITE_P a name generator):" >&2
    printf '%s\n' "$bad" >&2
    exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names, all readable"
