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
python3 "$generator" | diff -u "$table" -
