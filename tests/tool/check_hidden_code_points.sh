#!/bin/sh
# SPDX-License-Identifier: MIT
# The table of hidden code points in the tree is the one that its generator
# writes from the Unicode data installed: regenerated, it is the same.
#   check_hidden_code_points.sh GENERATOR TABLE
set -eu
generator=$1
table=$2
if [ ! -r /usr/share/unicode/DerivedCoreProperties.txt ]; then
    echo "unicode-data is not installed (scripts/deps installs it)" >&2
    exit 1
fi
python3 "$generator" >"${TMPDIR:-/tmp}/hidden_code_points.$$"
trap 'rm -f "${TMPDIR:-/tmp}/hidden_code_points.$$"' EXIT
# The table is written from one release of Unicode; another release (the
# next Debian's) writes another table, which says nothing of this one.
written=$(grep -o 'Unicode [0-9.]*' "$table" | head -n 1)
here=$(grep -o 'Unicode [0-9.]*' "${TMPDIR:-/tmp}/hidden_code_points.$$" | head -n 1)
if [ "$written" != "$here" ]; then
    echo "skipped: the table is from $written, this system's unicode-data is $here"
    exit 77
fi
diff -u "$table" "${TMPDIR:-/tmp}/hidden_code_points.$$"
