# SPDX-License-Identifier: MIT
"""Calls into the library with its log lines caught.

The library writes one line to its log sink for each documented failure.
Around every call the sink points at a memory stream of the C library
(open_memstream), so that the lines of that call, and only those, come
back to the caller: they go into the exception that the failure raises,
or onto the received message that they concern. Each line is also passed
to the ``zorv`` logger at DEBUG level.
"""

from __future__ import annotations

import ctypes
import logging
from types import TracebackType
from typing import Optional, Type

from . import _native

__all__ = ["Capture"]

_logger = logging.getLogger("zorv")


class Capture:
    """A context manager that holds the library's lock and catches its log
    lines; :attr:`lines` holds them once the block is left."""

    __slots__ = ("lines", "_buffer", "_size", "_stream", "_previous")

    def __init__(self) -> None:
        self.lines: tuple[str, ...] = ()
        self._buffer = ctypes.c_void_p()
        self._size = ctypes.c_size_t()
        self._stream: Optional[int] = None
        self._previous: Optional[int] = None

    def __enter__(self) -> "Capture":
        _native.lock.acquire()
        try:
            stream = _native.libc.open_memstream(
                ctypes.byref(self._buffer), ctypes.byref(self._size)
            )
            if not stream:
                raise MemoryError("zorv: no memory stream for the library's log lines")
        except BaseException:
            _native.lock.release()
            raise
        self._stream = stream
        self._previous = _native.error_log.value
        _native.error_log.value = stream
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        try:
            _native.error_log.value = self._previous
            _native.libc.fclose(self._stream)
            # After fclose the buffer and its size are final; the buffer is
            # ours to free.
            text = (
                ctypes.string_at(self._buffer.value, self._size.value)
                if self._buffer.value
                else b""
            )
            _native.libc.free(self._buffer)
        finally:
            _native.lock.release()
        self.lines = tuple(text.decode("utf-8", "replace").splitlines())
        for line in self.lines:
            _logger.debug("%s", line)
