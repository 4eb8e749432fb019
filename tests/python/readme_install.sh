#!/bin/sh
# SPDX-License-Identifier: MIT
# readme_install.sh PYTHON LIBRARY - the offline install of the package as
# python/README.md gives it: the two commands of the block that starts with
# `python3 -m venv --system-site-packages venv`, run as written, from the
# top of a copy of the tree's package (so that no other check that builds
# it meets this one's build folders), but for the venv's folder and the
# interpreter; then the package imported from that venv.
set -eu
python=$1
lib=$(readlink -f "$2")
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/include"
cp -r "$src/python" "$work/tree/python"
rm -rf "$work/tree/python/build" "$work/tree/python/zorv.egg-info"
cp "$src/include/zorv.h" "$work/tree/include/"

block=$(awk '/^    python3 -m venv --system-site-packages venv$/ { on = 1 } on && !/^    / { exit } on { sub(/^    /, ""); print }' \
    "$src/python/README.md")
[ "$(printf '%s\n' "$block" | grep -c .)" -eq 2 ] ||
    { echo "python/README.md: no offline block of two commands: $block" >&2; exit 1; }
printf '%s\n' "$block" | while IFS= read -r line; do
    # The venv in the work folder, with the Python of the build.
    cmd=$(printf '%s' "$line" | sed "s|^python3 |$python |; s| venv\$| $work/venv|; s|^venv/|$work/venv/|")
    echo "readme: $cmd"
    (cd "$work/tree" && sh -c "$cmd") >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
done
(cd "$work" && ZORV_LIBRARY=$lib "$work/venv/bin/python" -c \
    'import importlib.metadata as m, zorv; assert "/venv/" in zorv.__file__, zorv.__file__
print("readme: installed", zorv.__file__, m.version("zorv"), "library", zorv.version())')
