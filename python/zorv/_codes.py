# SPDX-License-Identifier: MIT
"""The library's numbered codes as Python enumerations that stay open: a
newer library may return a code that this package does not name yet, and
it comes back as a member named UNKNOWN_<n> instead of an error."""

from __future__ import annotations

import enum
from typing import Optional


class OpenCode(enum.IntEnum):
    """An IntEnum that takes any int the library returns."""

    @classmethod
    def _missing_(cls, value: object) -> Optional["OpenCode"]:
        if not isinstance(value, int) or isinstance(value, bool):
            return None
        member = int.__new__(cls, value)
        member._name_ = f"UNKNOWN_{value}"
        member._value_ = value
        return member
