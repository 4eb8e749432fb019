# SPDX-License-Identifier: MIT
"""The package's version is the library's, and both come from zorv.h: the
module says the header's version, and the distribution that pip builds says
whatever version the header beside it holds."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import zorv
from conftest import SOURCE_DIR

HEADER = SOURCE_DIR / "include" / "zorv.h"


def header_string(header: Path) -> str:
    """ZORV_VERSION_STRING of a header."""
    found = re.search(
        r'^#define ZORV_VERSION_STRING "([^"]*)"$', header.read_text(), re.MULTILINE
    )
    assert found is not None, f"{header} has no ZORV_VERSION_STRING"
    return found.group(1)


def built_version(tmp_path: Path, header_text: str) -> str:
    """The version in the metadata that setuptools makes of a copy of the
    package beside a header holding header_text, as pip builds it."""
    shutil.copytree(
        SOURCE_DIR / "python",
        tmp_path / "python",
        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"),
    )
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "zorv.h").write_text(header_text)
    out = tmp_path / "metadata"
    out.mkdir()
    script = (
        "import sys; from setuptools import build_meta; "
        "print(build_meta.prepare_metadata_for_build_wheel(sys.argv[1]))"
    )
    run = subprocess.run(
        [sys.executable, "-c", script, str(out)],
        cwd=tmp_path / "python",
        capture_output=True,
        text=True,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    info = out / run.stdout.strip().splitlines()[-1] / "METADATA"
    found = re.search(r"^Version: (.*)$", info.read_text(), re.MULTILINE)
    assert found is not None, info.read_text()
    return found.group(1)


def test_the_module_says_the_headers_version() -> None:
    assert zorv.__version__ == header_string(HEADER)
    assert zorv.__version__ == zorv.version()


@pytest.mark.parametrize(
    "major,minor,patch",
    [pytest.param(None, None, None, id="this_header"), pytest.param(9, 8, 7, id="another")],
)
def test_the_distribution_says_the_version_of_the_header_beside_it(
    tmp_path: Path, major: int | None, minor: int | None, patch: int | None
) -> None:
    text = HEADER.read_text()
    want = header_string(HEADER)
    if major is not None:
        for part, value in (("MAJOR", major), ("MINOR", minor), ("PATCH", patch)):
            text, n = re.subn(
                rf"^#define ZORV_VERSION_{part} [0-9]+$",
                f"#define ZORV_VERSION_{part} {value}",
                text,
                flags=re.MULTILINE,
            )
            assert n == 1
        want = f"{major}.{minor}.{patch}"
    assert built_version(tmp_path, text) == want


def test_the_package_runs_on_its_compiled_module_beside_it() -> None:
    from zorv import _ext

    assert zorv.backend == "extension"
    assert Path(_ext.__file__).parent == Path(zorv.__file__).parent
    assert issubclass(zorv.Message, _ext.MessageBase)
    # help() shows what the module's members are.
    assert zorv.Message.body.__doc__ and "Python values" in zorv.Message.body.__doc__
