# SPDX-License-Identifier: MIT
"""The package's ctypes records have the layout of the C records: every
size and field offset as the compiler of the header sees them."""

from __future__ import annotations

import ctypes
import os
import subprocess

import pytest

from zorv import _native

RECORDS = {
    "Zorv_security_t": _native.Security,
    "Zorv_businfo_t": _native.BusInfo,
    "Zorv_devinfo_t": _native.DevInfo,
    "Zorv_replay_t": _native.Replay,
    "struct Zorv_replay_entry": _native.ReplayEntry,
    "Zorv_join_options_t": _native.JoinOptions,
    "Zorv_answers_t": _native.Answers,
}


def c_layout() -> list[tuple[str, str, int]]:
    probe = os.environ.get("ZORV_LAYOUT_PROBE")
    if not probe:
        pytest.fail("ZORV_LAYOUT_PROBE must name the layout probe of the build")
    out = subprocess.run([probe], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        *record, field, number = line.split(" ")
        rows.append((" ".join(record), field, int(number)))
    return rows


def test_every_record_and_field_matches_the_header() -> None:
    rows = c_layout()
    assert {r for r, _, _ in rows} == set(RECORDS)
    checked = 0
    for record, field, number in rows:
        cls = RECORDS[record]
        if field == "-":
            assert ctypes.sizeof(cls) == number, record
        else:
            assert getattr(cls, field).offset == number, f"{record}.{field}"
        checked += 1
    fields = sum(len(cls._fields_) for cls in RECORDS.values())
    assert checked == fields + len(RECORDS)
