# SPDX-License-Identifier: MIT
"""Prints where this interpreter finds pure-Python packages under a prefix,
relative to it: site_dir.py PREFIX."""

import os
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    """The package directory of *prefix* for this interpreter."""
    if "deb_system" in sysconfig.get_scheme_names():
        # Debian's Python reads /usr/lib/python3/dist-packages for the
        # system's packages and PREFIX/lib/python3.X/dist-packages for
        # /usr/local, and never site-packages.
        if os.path.normpath(prefix) == "/usr":
            return "lib/python3/dist-packages"
        return f"lib/python{sys.version_info.major}.{sys.version_info.minor}/dist-packages"
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    print(site_dir(sys.argv[1]))
