# SPDX-License-Identifier: MIT
"""The exceptions of the package and the library's error codes.

Failures of the library raise a :class:`ZorvError` that carries the
library's code (:class:`ErrorCode`), the system's error number where the
system refused, and the lines that the library logged for the failure.
Arguments that the library would not take (a wrong type, an address that
is not 36 bytes, a string with a NUL, a number out of range) raise
:class:`TypeError` or :class:`ValueError` before anything reaches it.
"""

from __future__ import annotations

import os
from typing import Iterable, Optional

from . import _codes, _native

__all__ = ["ErrorCode", "JoinError", "SendError", "ZorvError", "error_text"]


class ErrorCode(_codes.OpenCode):
    """The library's error codes (enum Zorv_err); the names are those of
    ``Zorv_err_name``."""

    OK = 0
    INVALID = 1
    ADDRESS = 2
    """The group or port cannot be resolved."""
    NOT_MULTICAST = 3
    NEEDS_INTERFACE = 4
    """A link-local IPv6 group (ff02::) without an interface."""
    UNKNOWN_INTERFACE = 5
    SOCKET = 6
    BIND = 7
    MEMBERSHIP = 8
    HOPS = 9
    LOOP = 10
    INTERFACE_OPTION = 11
    UNKNOWN_CIPHER = 12
    NO_KEY = 13
    TOO_LARGE = 14
    """The message does not fit one datagram."""
    SEND = 15
    """The system refused the datagram (see :attr:`ZorvError.errno`)."""
    NO_MEMORY = 16
    BODY = 17
    """A body text that is not exactly one JSON value in UTF-8 (since 0.4)."""

    @property
    def text(self) -> str:
        """The library's short English text for the code."""
        return error_text(self)


def error_text(code: int) -> str:
    """The library's short text for an error code ("not a multicast
    group"), also for one that this package does not name."""
    text: bytes = _native.lib.Zorv_strerror(int(code))
    return text.decode("utf-8", "replace")


class ZorvError(Exception):
    """An operation of the library failed.

    :attr:`code` is the library's :class:`ErrorCode`, :attr:`errno` the
    system's error number (0 when the failure is not the system's), and
    :attr:`log` the lines that the library logged for the failure
    (possibly none). The text of the exception is *what*, the code's text
    and the system's.
    """

    def __init__(
        self, what: str, code: int = ErrorCode.OK, errno: int = 0, log: Iterable[str] = ()
    ) -> None:
        self.what = what
        self.code = ErrorCode(code)
        self.errno = errno
        self.log: tuple[str, ...] = tuple(log)
        reason = self.code.text if self.code != ErrorCode.OK else "; ".join(self.log)
        if errno:
            reason += ": " + os.strerror(errno)
        super().__init__(f"{what}: {reason}" if reason else what)


class JoinError(ZorvError):
    """The bus could not be joined (see :meth:`zorv.Bus.join`)."""


class SendError(ZorvError):
    """A message could not be sent: a refused datagram, a message too large
    for one datagram, or a signed send on a bus without a key."""
