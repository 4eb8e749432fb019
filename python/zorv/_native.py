# SPDX-License-Identifier: MIT
"""The C interface of libzorv as ctypes sees it: the records, the
prototypes and the loading of the shared objects.

Nothing here is public. The rest of the package reaches the library only
through the names defined in this module. The library's log lines come
back through its logger callback (see :mod:`zorv._call`), on the thread of
the call that logged them, so calls need no lock for them: :data:`lock`
only guards a received message's parsed copy against its release while
another thread reads it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Any

__all__ = [
    "ADDR_LEN",
    "BusInfo",
    "DevInfo",
    "JoinOptions",
    "JsonIter",
    "LOGGER",
    "Msg",
    "REPLAY_CAPACITY",
    "Replay",
    "Security",
    "lib",
    "libc",
    "lock",
    "userdata_free",
    "userdata_serializer",
]

ADDR_LEN = 36
REPLAY_CAPACITY = 256

# A received message's copy in the library is released once, and not while
# a call reads it.
lock = threading.RLock()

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


class Msg(ctypes.Structure):
    """Zorv_msg_t. The json-c handles stay opaque addresses."""

    _fields_ = [
        ("jmsg", ctypes.c_void_p),
        ("version", ctypes.c_char_p),
        ("source", ctypes.c_char_p),
        ("jtargets", ctypes.c_void_p),
        ("msgType", ctypes.c_char_p),
        ("devType", ctypes.c_char_p),
        ("action", ctypes.c_char_p),
        ("cipher", ctypes.c_char_p),
        ("cipher_flag", ctypes.c_uint32),
        ("signature", ctypes.c_char_p),
        ("timestamp", time_t),
        ("sender", SockaddrStorage),
        ("senderlen", socklen_t),
        ("refusal", ctypes.c_int32),
        ("sys_errno", ctypes.c_int32),
        ("length", ctypes.c_size_t),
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


# Zorv_logger_fn: context, level, code, line.
LOGGER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)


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
    if not hasattr(handle, "Zorv_join"):
        raise ImportError(f"zorv: {path} is not libzorv 0.3 or later, which this package needs")
    return handle


def _prototype(func: Any, restype: Any, *argtypes: Any) -> None:
    func.restype = restype
    func.argtypes = list(argtypes)


lib = _load()
# The C library itself, to free what the library allocated for the caller.
libc = ctypes.CDLL(None)

_bus_p = ctypes.POINTER(BusInfo)
_dev_p = ctypes.POINTER(DevInfo)
_msg_p = ctypes.POINTER(Msg)
_replay_p = ctypes.POINTER(Replay)
_answers_p = ctypes.POINTER(Answers)
_bool = ctypes.c_bool
_str = ctypes.c_char_p
_ptr = ctypes.c_void_p

_prototype(lib.Zorv_version, _str)
_int_p = ctypes.POINTER(ctypes.c_int)
_prototype(lib.Zorv_join, ctypes.c_int, ctypes.POINTER(JoinOptions), _bus_p, _int_p)
_prototype(
    lib.Zorv_send, ctypes.c_int, _bus_p, _dev_p, _str, _str, _ptr, ctypes.POINTER(_str), _int_p
)
_prototype(lib.Zorv_strerror, _str, ctypes.c_int)
_prototype(lib.Zorv_err_name, _str, ctypes.c_int)
_prototype(lib.Zorv_set_logger, None, LOGGER, _ptr)
_prototype(lib.Zorv_read_msg, _bool, _bus_p, _msg_p)
_prototype(lib.Zorv_msg_release, None, _msg_p)
_prototype(lib.Zorv_refusal_text, _str, ctypes.c_int)
_prototype(lib.Zorv_pbkdf2_hmac_sha256, _ptr, _str)
_prototype(lib.Zorv_targets_match, _bool, _ptr, _str)
_prototype(lib.Zorv_accept_msg, _bool, _dev_p, _ptr, ctypes.c_uint32, time_t)
_prototype(lib.Zorv_notify_alive, _bool, _bus_p, _dev_p)
for _name in ("getDescription", "getCiphers", "setCiphers", "getBusConfig", "setBusConfig"):
    _prototype(getattr(lib, "Zorv_reply_" + _name), _bool, _bus_p, _dev_p, _str)
_prototype(lib.Zorv_read_aliveTimeout, time_t, _ptr)
_prototype(lib.Zorv_isAliveDevType_match, _bool, _ptr, _str)
_prototype(lib.Zorv_replay_init, None, _replay_p)
_prototype(lib.Zorv_replay_check, _bool, _replay_p, _dev_p, _msg_p)
_prototype(lib.Zorv_reply_standard, _bool, _bus_p, _dev_p, _msg_p)
_prototype(lib.Zorv_answer_standard, _bool, _bus_p, _dev_p, _answers_p, _msg_p)
_prototype(lib.Zorv_answers_send_due, ctypes.c_int32, _bus_p, _dev_p, _answers_p)
_prototype(lib.Zorv_notify_goodbye, _bool, _bus_p, _dev_p)

# json-c, reached through the library's own handle so that it is the very
# copy that the library links against.
_prototype(lib.json_object_to_json_string_ext, ctypes.c_void_p, _ptr, ctypes.c_int)
_prototype(
    lib.json_object_to_json_string_length,
    ctypes.c_void_p,
    _ptr,
    ctypes.c_int,
    ctypes.POINTER(ctypes.c_size_t),
)
_prototype(lib.json_object_object_get_ex, _bool, _ptr, _str, ctypes.POINTER(_ptr))
_prototype(lib.json_tokener_parse_verbose, _ptr, _str, ctypes.POINTER(ctypes.c_int))
_prototype(lib.json_tokener_error_desc, _str, ctypes.c_int)
_prototype(lib.json_object_put, ctypes.c_int, _ptr)
_prototype(lib.json_object_new_object, _ptr)
# What a walk of a small received tree reads.
_prototype(lib.json_object_get_type, ctypes.c_int, _ptr)
_prototype(lib.json_object_get_string, ctypes.c_void_p, _ptr)
_prototype(lib.json_object_get_string_len, ctypes.c_int, _ptr)
_prototype(lib.json_object_get_int64, ctypes.c_int64, _ptr)
_prototype(lib.json_object_get_uint64, ctypes.c_uint64, _ptr)
_prototype(lib.json_object_get_double, ctypes.c_double, _ptr)
_prototype(lib.json_object_get_boolean, _bool, _ptr)
_prototype(lib.json_object_object_length, ctypes.c_int, _ptr)
_prototype(lib.json_object_array_length, ctypes.c_size_t, _ptr)
_prototype(lib.json_object_array_get_idx, _ptr, _ptr, ctypes.c_size_t)


class JsonIter(ctypes.Structure):
    """struct json_object_iterator: one opaque pointer, passed by value."""

    _fields_ = [("opaque", ctypes.c_void_p)]


_iter_p = ctypes.POINTER(JsonIter)
_prototype(lib.json_object_iter_begin, JsonIter, _ptr)
_prototype(lib.json_object_iter_end, JsonIter, _ptr)
_prototype(lib.json_object_iter_next, None, _iter_p)
_prototype(lib.json_object_iter_peek_name, ctypes.c_void_p, _iter_p)
_prototype(lib.json_object_iter_peek_value, _ptr, _iter_p)
_prototype(lib.json_object_set_serializer, None, _ptr, _ptr, _ptr, _ptr)
# The serializer that writes an object's user data, a C string, as it is,
# and the release of that string with free().
userdata_serializer = ctypes.cast(lib.json_object_userdata_to_json_string, _ptr)
userdata_free = ctypes.cast(lib.json_object_free_userdata, _ptr)

_prototype(libc.free, None, _ptr)
_prototype(libc.strdup, _ptr, _str)
