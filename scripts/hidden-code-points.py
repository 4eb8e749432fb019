#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# hidden-code-points.py - write the table of the code points that the tool
# escapes on a terminal besides the controls: the format characters
# (general category Cf) and the default-ignorable code points, which a
# terminal shows as nothing, so that two claimed sources that differ only
# by them would look alike. Read from the Unicode data that Debian ships
# (unicode-data) rather than kept by hand.
#
#   hidden-code-points.py [UNICODE_DIR] > tools/unicode/hidden_code_points.hpp
import os
import sys

def ranges_with(path, wanted, field):
    """Code point ranges of the lines of a Unicode data file whose field
    (0-based, ';'-separated) is wanted."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cols = [c.strip() for c in line.split(";")]
            if cols[field] != wanted:
                continue
            span = cols[0].split("..")
            lo = int(span[0], 16)
            hi = int(span[-1], 16)
            out.append((lo, hi))
    return out

def unicode_data_cf(path):
    """UnicodeData.txt's Cf ranges; its <..., First>/<..., Last> pairs
    stand for the code points between them."""
    out = []
    start = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            cols = line.rstrip("\n").split(";")
            if len(cols) < 3:
                continue
            cp = int(cols[0], 16)
            if cols[1].endswith(", First>"):
                start = cp
                continue
            lo = start if cols[1].endswith(", Last>") and start is not None else cp
            start = None
            if cols[2] == "Cf":
                out.append((lo, cp))
    return out

def merged(ranges):
    out = []
    for lo, hi in sorted(ranges):
        if out and lo <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out

def version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    # "# DerivedCoreProperties-15.0.0.txt"
    return first.strip().lstrip("# ").split("-", 1)[-1].rsplit(".txt", 1)[0]

def main():
    base = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    derived = os.path.join(base, "DerivedCoreProperties.txt")
    table = merged(unicode_data_cf(os.path.join(base, "UnicodeData.txt")) +
                   ranges_with(derived, "Default_Ignorable_Code_Point", 1))
    w = sys.stdout.write
    w("// SPDX-License-Identifier: MIT\n")
    w("// hidden_code_points.hpp - written by scripts/hidden-code-points.py from\n")
    w("// Unicode %s (Debian's unicode-data); do not edit by hand.\n" % version(derived))
    w("// The format characters (Cf) and the default-ignorable code points, as\n")
    w("// sorted, disjoint, inclusive ranges.\n")
    w("#pragma once\n\n")
    w("namespace zorvtool {\n\n")
    w("// One range a line, as written.\n")
    w("// clang-format off\n")
    w("inline constexpr char32_t kHiddenCodePoints[][2] = {\n")
    for lo, hi in table:
        w("    {0x%04x, 0x%04x},\n" % (lo, hi))
    w("};\n")
    w("// clang-format on\n\n")
    w("} // namespace zorvtool\n")

main()
