# SPDX-License-Identifier: MIT
"""The loading of the library, and its records and the calls made once
(joining, keys, texts of codes) as ctypes sees them.

Nothing here is public. The sends and receives go through the compiled
half, :mod:`zorv._ext`, which looks the library's routines up in the
handle loaded here and takes these records by address.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import Any

__all__ = [
    "ADDR_LEN",
    "Answers",
    "BusInfo",
    "DevInfo",
    "JoinOptions",
    "REPLAY_CAPACITY",
    "Replay",
    "Security",
    "lib",
    "libc",
]

ADDR_LEN = 36
REPLAY_CAPACITY = 256

time_t = ctypes.c_long
socklen_t = ctypes.c_uint32


class SockaddrStorage(ctypes.Structure):
    """struct sockaddr_storage of glibc: 128 bytes, aligned as a long."""

    _fields_ = [
        ("ss_family", ctypes.c_ushort),
        (
            "padding",
            ctypes.c_char * (128 - ctypes.sizeof(ctypes.c_ushort) - ctypes.sizeof(ctypes.c_ulong)),
        ),
        ("align", ctypes.c_ulong),
    ]


class Security(ctypes.Structure):
    """Zorv_security_t."""

    _fields_ = [
        ("cipher", ctypes.c_uint32),
        ("key", ctypes.POINTER(ctypes.c_ubyte)),
    ]


class BusInfo(ctypes.Structure):
    """Zorv_businfo_t."""

    _fields_ = [
        ("sfd", ctypes.c_int),
        ("addr", SockaddrStorage),
        ("addrlen", socklen_t),
        ("hops", ctypes.c_int),
        ("securities", ctypes.POINTER(Security)),
        ("securities_nb", ctypes.c_uint32),
    ]


class DevInfo(ctypes.Structure):
    """Zorv_devinfo_t."""

    _fields_ = [
        ("addr", ctypes.c_char * (ADDR_LEN + 1)),
        ("devType", ctypes.c_char_p),
        ("alivemax", ctypes.c_uint32),
        ("vendorId", ctypes.c_char_p),
        ("productId", ctypes.c_char_p),
        ("version", ctypes.c_char_p),
        ("parent", ctypes.c_char_p),
        ("url", ctypes.c_char_p),
        ("unsupportedMethods", ctypes.POINTER(ctypes.c_char_p)),
        ("unsupportedNotifications", ctypes.POINTER(ctypes.c_char_p)),
        ("supportedCiphers", ctypes.c_uint32),
        ("enabledCiphers", ctypes.c_uint32),
        ("sendCipher", ctypes.c_uint32),
        ("timestampAge", ctypes.c_int64),
    ]


class ReplayEntry(ctypes.Structure):
    """struct Zorv_replay_entry."""

    _fields_ = [
        ("timestamp", ctypes.c_int64),
        ("digest", ctypes.c_ubyte * 32),
    ]


class Replay(ctypes.Structure):
    """Zorv_replay_t."""

    _fields_ = [
        ("count", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("floor", ctypes.c_int64),
        ("entries", ReplayEntry * REPLAY_CAPACITY),
    ]


class Answers(ctypes.Structure):
    """Zorv_answers_t."""

    _fields_ = [
        ("alive_due", ctypes.c_int64),
        ("reserved", ctypes.c_int64),
    ]


class JoinOptions(ctypes.Structure):
    """Zorv_join_options_t."""

    _fields_ = [
        ("group", ctypes.c_char_p),
        ("port", ctypes.c_char_p),
        ("ifname", ctypes.c_char_p),
        ("hops", ctypes.c_int),
        ("loop", ctypes.c_int),
        ("securities", ctypes.POINTER(Security)),
        ("securities_nb", ctypes.c_uint32),
        ("reserved_u32", ctypes.c_uint32),
        ("reserved", ctypes.c_void_p * 6),
    ]


def _library_path() -> str:
    """Where the shared library is: ZORV_LIBRARY names it in a build tree;
    otherwise the system's search finds the installed one."""
    given = os.environ.get("ZORV_LIBRARY")
    if given:
        return given
    return ctypes.util.find_library("zorv") or "libzorv.so.0"


def _load() -> ctypes.CDLL:
    path = _library_path()
    try:
        handle = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(
            f"zorv: cannot load libzorv ({e}); install it, or set ZORV_LIBRARY "
            "to the path of libzorv.so.0"
        ) from e
    if not hasattr(handle, "Zorv_read_view"):
        raise ImportError(f"zorv: {path} is not libzorv 0.4 or later, which this package needs")
    return handle


def _prototype(func: Any, restype: Any, *argtypes: Any) -> None:
    func.restype = restype
    func.argtypes = list(argtypes)


lib = _load()
# The C library itself, to free what the library allocated for the caller.
libc = ctypes.CDLL(None)

_bool = ctypes.c_bool
_str = ctypes.c_char_p
_ptr = ctypes.c_void_p
_int_p = ctypes.POINTER(ctypes.c_int)

_prototype(lib.Zorv_version, _str)
_prototype(lib.Zorv_join, ctypes.c_int, ctypes.POINTER(JoinOptions), ctypes.POINTER(BusInfo), _int_p)
_prototype(lib.Zorv_strerror, _str, ctypes.c_int)
_prototype(lib.Zorv_err_name, _str, ctypes.c_int)
_prototype(lib.Zorv_refusal_text, _str, ctypes.c_int)
_prototype(lib.Zorv_pbkdf2_hmac_sha256, _ptr, _str)
_prototype(lib.Zorv_replay_init, None, ctypes.POINTER(Replay))
_prototype(libc.free, None, _ptr)
