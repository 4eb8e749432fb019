#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""changelog.py - the Debian changelog of the packages, from CHANGELOG.md.

    changelog.py CHANGELOG.md VERSION MAINTAINER

Writes, on standard output, one Debian changelog entry for VERSION (the
package's version, revision included) with the items of CHANGELOG.md's
section for it: the "Unreleased" section or the one whose heading names
the upstream version. Sub-headings become the items' prefixes. The date is
that of SOURCE_DATE_EPOCH, else of the last commit, else now, so that the
same tree gives the same package.
"""
import os
import re
import subprocess
import sys
import textwrap
import time

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def stamp(root):
    """Seconds since the epoch that the entry is dated with."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", root, "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if out.isdigit():
            return int(out)
    except (OSError, subprocess.CalledProcessError):
        pass
    return int(time.time())


def rfc2822(seconds):
    """The date as Debian's changelog has it, in UTC whatever the locale."""
    t = time.gmtime(seconds)
    return "%s, %02d %s %04d %02d:%02d:%02d +0000" % (
        DAYS[t.tm_wday], t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year,
        t.tm_hour, t.tm_min, t.tm_sec)


def section_items(text, upstream):
    """The items of the section for upstream, each one line of text."""
    items = []
    inside = False
    prefix = ""
    current = None
    for line in text.splitlines():
        if line.startswith("## "):
            heading = line[3:].strip()
            found = re.search(r"\d+\.\d+(\.\d+)?", heading)
            inside = (found is None and heading.lower().startswith("unreleased")) or (
                found is not None and found.group(0) in (upstream, upstream.rsplit(".", 1)[0]))
            prefix = ""
            current = None
            continue
        if not inside:
            continue
        if line.startswith("### "):
            prefix = line[4:].strip().rstrip(":")
            current = None
        elif re.match(r"^[-*] ", line):
            current = [prefix + ": " + line[2:].strip() if prefix else line[2:].strip()]
            items.append(current)
        elif line.startswith("  ") and current is not None and line.strip():
            current.append(line.strip())
        else:
            current = None
    return [" ".join(parts) for parts in items]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: changelog.py CHANGELOG.md VERSION MAINTAINER")
    path, version, maintainer = sys.argv[1:]
    upstream = version.split("-")[0]
    with open(path, encoding="utf-8") as f:
        items = section_items(f.read(), upstream)
    if not items:
        items = ["Upstream release %s." % upstream]
    print("zorv (%s) unstable; urgency=medium" % version)
    print()
    for item in items:
        print(textwrap.fill(item, width=78, initial_indent="  * ", subsequent_indent="    ",
                            break_on_hyphens=False, break_long_words=False))
    print()
    print(" -- %s  %s" % (maintainer, rfc2822(stamp(os.path.dirname(os.path.abspath(path))))))


if __name__ == "__main__":
    main()
