# SPDX-License-Identifier: MIT
"""libzorv for Python: devices on a multicast message bus.

Every message is one UDP datagram on one IPv4 or IPv6 multicast group,
holding one JSON text, unsigned or signed with HMAC-SHA256 under a key
shared by the bus. A device program, which ends on Ctrl-C or SIGTERM
with a goodbye::

    import zorv

    device = zorv.Device("sensor.temp", vendor_id="Acme")
    with zorv.Bus.join() as bus:
        bus.stop_on_signals()
        bus.notify_alive(device)
        for message in bus.messages(answering=device):
            bus.answer_standard(device, message)
        bus.notify_goodbye(device)

The package runs on the installed shared library libzorv.so.0 (or the one
that the environment variable ZORV_LIBRARY names): its compiled half,
zorv._ext (see :data:`backend`), sends and receives on the library's view
path; the body goes out as the text that :func:`json.dumps` writes and
comes back as :func:`json.loads` reads it.
"""

from __future__ import annotations

import ctypes

from . import _call, _convert, _native

try:
    from . import _ext
except ImportError as e:  # pragma: no cover - a package built without it
    raise ImportError(
        f"zorv: the compiled module zorv._ext is missing ({e}): build the package with "
        "its extension (pip install, or the CMake build's python directory)"
    ) from e

from .bus import DEFAULT_GROUP, DEFAULT_PORT, KEY_LEN, Bus
from .device import Cipher, Device, new_address
from .discover import Found, discover
from .errors import ErrorCode, JoinError, SendError, ZorvError, error_text
from .message import Message, Refusal, refusal_text
from .replay import ReplayGuard

_ext.bind(_native.lib._handle, Message, _call.on_line)

backend: str = "extension"
"""How the package reaches the library: "extension", its compiled module
zorv._ext on the library's view path (the one way since 0.4; joining and
the texts of codes are ctypes calls made once)."""

__all__ = [
    "DEFAULT_GROUP",
    "DEFAULT_PORT",
    "KEY_LEN",
    "Bus",
    "Cipher",
    "Device",
    "ErrorCode",
    "Found",
    "JoinError",
    "Message",
    "Refusal",
    "ReplayGuard",
    "SendError",
    "ZorvError",
    "backend",
    "derive_key",
    "discover",
    "error_text",
    "new_address",
    "refusal_text",
    "version",
]


def version() -> str:
    """The version of the library that is running, "MAJOR.MINOR.PATCH"."""
    return _convert.py_text(_native.lib.Zorv_version()) or ""


__version__: str = version()
"""The package's version: the library's, which it is made and released
with (the one source of both is the library's header)."""


def derive_key(passphrase: str) -> bytes:
    """The 32-byte bus key derived from *passphrase* (PBKDF2-HMAC-SHA256),
    the same on every node of the bus."""
    data = _convert.c_text(passphrase, "passphrase")
    block = _native.lib.Zorv_pbkdf2_hmac_sha256(data)
    if not block:
        raise MemoryError("zorv: no memory for the key")
    try:
        return ctypes.string_at(block, KEY_LEN)
    finally:
        _native.libc.free(block)
