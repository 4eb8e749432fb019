# SPDX-License-Identifier: MIT
"""libzorv for Python: devices on a multicast message bus.

Every message is one UDP datagram on one IPv4 or IPv6 multicast group,
holding one JSON text, unsigned or signed with HMAC-SHA256 under a key
shared by the bus. A device program::

    import zorv

    device = zorv.Device("sensor.temp", vendor_id="Acme")
    with zorv.Bus.join("239.255.77.77", 7477) as bus:
        bus.notify_alive(device)
        try:
            while True:
                message = bus.recv(answering=device)
                if message and message.accepted:
                    bus.answer_standard(device, message)
        finally:
            bus.notify_goodbye(device)

The package runs on the installed shared library libzorv.so.0 (or the one
that the environment variable ZORV_LIBRARY names) through ctypes.
"""

from __future__ import annotations

import ctypes

from . import _convert, _native
from .bus import KEY_LEN, Bus
from .device import Cipher, Device, new_address
from .errors import ErrorCode, JoinError, SendError, ZorvError, error_text
from .message import Message, Refusal, refusal_text
from .replay import ReplayGuard

__all__ = [
    "KEY_LEN",
    "Bus",
    "Cipher",
    "Device",
    "ErrorCode",
    "JoinError",
    "Message",
    "Refusal",
    "ReplayGuard",
    "SendError",
    "ZorvError",
    "derive_key",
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
