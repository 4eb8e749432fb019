# SPDX-License-Identifier: MIT
"""The build of the package, offline with the system's setuptools and
CPython's headers (Debian's python3-dev).

The package has no version of its own: it is the library's, and the
library's one source of it is include/zorv.h, which is read here as CMake
reads it. The compiled module zorv._ext needs that header only: it finds
the library's routines in the library that the package loads.
"""

from __future__ import annotations

import re
from pathlib import Path

HEADER = Path(__file__).resolve().parent.parent / "include" / "zorv.h"


def header_version(header: Path = HEADER) -> str:
    """"MAJOR.MINOR.PATCH" of the ZORV_VERSION_* lines of the header."""
    text = header.read_text(encoding="utf-8")
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        found = re.search(rf"^#define ZORV_VERSION_{part} ([0-9]+)$", text, re.MULTILINE)
        if found is None:
            raise SystemExit(f"{header}: no ZORV_VERSION_{part} line")
        parts.append(found.group(1))
    return ".".join(parts)


if __name__ == "__main__":
    from setuptools import Extension, setup  # type: ignore[import]

    setup(
        version=header_version(),
        ext_modules=[
            Extension(
                "zorv._ext",
                ["zorv/_ext.c", "zorv/_body.c"],
                include_dirs=[str(HEADER.parent)],
                extra_compile_args=["-std=gnu11"],
            )
        ],
    )
