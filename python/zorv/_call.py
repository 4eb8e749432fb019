# SPDX-License-Identifier: MIT
"""The library's log lines, through its logger callback.

The package sets the library's logger once, when it is imported (the
compiled half, zorv._ext, sets it and calls :func:`on_line`): every
line that the library would write to its log stream comes to
:func:`on_line` instead, on the thread of the call that logged it. Each
line goes to the ``zorv`` logger at DEBUG level, and is kept for that
thread until :func:`take` hands it over, so that the lines of one call go
into the exception that its failure raises, or onto the received message
that they concern, without a lock: another thread's calls log onto their
own thread.

Importing the package therefore takes the library's log lines of the whole
process: a C extension in the same process that sets ``Zorv_error_log``
gets nothing written there while the package is loaded.
"""

from __future__ import annotations

import logging
import threading
__all__ = ["Lines", "on_line", "take"]

_logger = logging.getLogger("zorv")

# Zorv_LOG_ERR: the line that reports an operation's failure.
_LOG_ERR = 3


class Lines:
    """The lines that the library logged on this thread since the last
    :func:`take`, and the code of the last failure among them."""

    __slots__ = ("lines", "code")

    def __init__(self, lines: tuple[str, ...] = (), code: int = 0) -> None:
        self.lines = lines
        self.code = code


class _Pending(threading.local):
    lines: list[str]
    code: int

    def __init__(self) -> None:
        self.lines = []
        self.code = 0


_pending = _Pending()
_NONE = Lines()


def on_line(level: int, code: int, line: bytes) -> None:
    """Takes one line of the library, logged on this thread; runs inside a
    call into the library, so nothing may escape from it."""
    try:
        text = line.decode("utf-8", "replace")
        pending = _pending
        pending.lines.append(text)
        if level <= _LOG_ERR and code:
            pending.code = code
        _logger.debug("%s", text)
    except BaseException:  # pragma: no cover - a failure here has nowhere to go
        pass


def take() -> Lines:
    """The lines logged on this thread since the last call, now forgotten."""
    pending = _pending
    if not pending.lines:
        return _NONE
    taken = Lines(tuple(pending.lines), pending.code)
    pending.lines = []
    pending.code = 0
    return taken

