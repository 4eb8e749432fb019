#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The suite under continuous integration (CI=true): nothing skipped.

    check_ci_skips.py namespace PRIVATE_BUS   before the suite
    check_ci_skips.py report JUNIT_XML        after it

Off CI a machine without namespaces or without a server that a test needs
skips those tests with the reason, and the run passes. On CI that would be
a green run that tested almost nothing, so there a missing namespace fails
the run before the suite starts, and any skipped test fails it after,
each with its reason. The only tests left are those that `make test` does
not run by design (EXPECTED below, each with where it does run).
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

EXPECTED = {
    "HexEquals.NoBranchOrIndexDependsOnTheDigest":
        "needs memcheck; check-valgrind runs it",
}


def on_ci() -> bool:
    return os.environ.get("CI", "").lower() == "true"


def namespace(private_bus: str) -> int:
    done = subprocess.run([private_bus, "true"], stderr=subprocess.PIPE, text=True, check=False)
    if done.returncode == 0:
        return 0
    why = done.stderr.strip() or f"exit status {done.returncode}"
    print(f"CI: the bus tests cannot run, so the suite would skip them: {why}", file=sys.stderr)
    return 1


def reason(output: str) -> str:
    """The lines of a test's output that say why it was skipped."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    said = []
    for i, line in enumerate(lines):
        if line.startswith("[") or line.endswith(": Skipped"):
            continue
        if "skip" in line.lower() or (i > 0 and lines[i - 1].endswith(": Skipped")):
            said.append(line)
    return "; ".join(dict.fromkeys(said)) or (lines[-1] if lines else "no output")


def report(junit: str) -> int:
    skipped: list[tuple[str, str]] = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name", "")
        if case.find("skipped") is None or name in EXPECTED:
            continue
        out = case.find("system-out")
        skipped.append((name, reason(out.text or "" if out is not None else "")))
    for name, why in skipped:
        print(f"CI: skipped {name}: {why}", file=sys.stderr)
    if skipped:
        print(f"CI: tests of `make test` skipped: {len(skipped)}; on CI every one must run",
              file=sys.stderr)
        return 1
    return 0


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] not in ("namespace", "report"):
        print("usage: check_ci_skips.py namespace PRIVATE_BUS | report JUNIT_XML",
              file=sys.stderr)
        return 2
    if not on_ci():
        return 0
    return namespace(argv[2]) if argv[1] == "namespace" else report(argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
