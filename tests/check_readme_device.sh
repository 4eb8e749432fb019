#!/bin/sh
# SPDX-License-Identifier: MIT
# check_readme_device.sh README PROGRAM - the C program shown in the API
# tour of the README is the one that the build compiles.
set -eu
readme=$1
program=$2
shown=$(awk '
    /^## / { tour = ($0 == "## A short tour of the API") }
    tour && /^```c$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$readme")
if [ -z "$shown" ]; then
    echo "no C program in the API tour of $readme" >&2
    exit 1
fi
# The licence line belongs to the file, not to what the README shows.
tmp=$(mktemp); trap 'rm -f "$tmp"' EXIT; printf '%s\n' "$shown" > "$tmp"
if ! sed "/SPDX-License-Identifier/d" "$program" | diff -u - "$tmp" >&2; then
    echo "the README program differs from $program" >&2
    exit 1
fi
