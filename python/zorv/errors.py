# SPDX-License-Identifier: MIT
"""The exceptions of the package.

Failures of the library raise a :class:`ZorvError` that carries the lines
that the library logged for that failure. Arguments that the library
would not take (a wrong type, an address that is not 36 bytes, a string
with a NUL, a number out of range) raise :class:`TypeError` or
:class:`ValueError` before anything reaches it.
"""

from __future__ import annotations

from typing import Iterable

__all__ = ["JoinError", "SendError", "ZorvError"]


class ZorvError(Exception):
    """An operation of the library failed.

    :attr:`log` holds the lines that the library logged for the failure
    (possibly none: some failures are silent), and the text of the
    exception ends with them.
    """

    def __init__(self, what: str, log: Iterable[str] = ()) -> None:
        self.what = what
        self.log: tuple[str, ...] = tuple(log)
        super().__init__(f"{what}: {'; '.join(self.log)}" if self.log else what)


class JoinError(ZorvError):
    """The bus could not be joined (see :meth:`zorv.Bus.join`)."""


class SendError(ZorvError):
    """A message could not be sent: a refused datagram, or a signed send on a
    bus without a key."""
