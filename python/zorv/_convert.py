# SPDX-License-Identifier: MIT
"""Checks and conversions between Python values and what the C interface
takes and gives: strings, bounded integers, JSON texts and socket
addresses. Every argument is checked here before it reaches the library,
so that a wrong one raises a Python exception rather than reaching C.
"""

from __future__ import annotations

import ctypes
import json
import math
import socket
import struct
from typing import Any, Optional

from . import _native

__all__ = [
    "address",
    "c_name",
    "c_text",
    "integer",
    "json_handle",
    "json_release",
    "json_value",
    "member_value",
    "received_value",
    "py_text",
    "sockaddr",
]

# Strings travel as UTF-8. Bytes that are not (the wire does not forbid
# them) come back as surrogates, and go out again unchanged.
_ENCODING = "utf-8"
_ERRORS = "surrogateescape"

JSON_C_TO_STRING_NOSLASHESCAPE = 1 << 4


def c_text(value: object, what: str) -> bytes:
    """*value*, a str without NUL, as the bytes of a C string."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    data = value.encode(_ENCODING, _ERRORS)
    if b"\0" in data:
        raise ValueError(f"{what} must not hold a NUL character")
    return data


# The few message types and actions that a program sends, checked and
# encoded once each; bounded, for a program that makes them up as it goes.
_NAMES: dict[str, bytes] = {}
_NAMES_HELD = 256


def c_name(value: object, what: str) -> bytes:
    """c_text for the names that a program sends again and again."""
    if type(value) is str:
        known = _NAMES.get(value)
        if known is not None:
            return known
    data = c_text(value, what)
    if len(_NAMES) >= _NAMES_HELD:
        _NAMES.clear()
    _NAMES[str(value)] = data
    return data


def py_text(data: Optional[bytes]) -> Optional[str]:
    """A C string from the library as a str (None stays None)."""
    return None if data is None else data.decode(_ENCODING, _ERRORS)


def address(value: object, what: str) -> bytes:
    """A bus address: a str of exactly 36 bytes."""
    data = c_text(value, what)
    if len(data) != _native.ADDR_LEN:
        raise ValueError(
            f"{what} must be {_native.ADDR_LEN} bytes long, not {len(data)}: {value!r}"
        )
    return data


def integer(value: object, what: str, low: int, high: int) -> int:
    """*value*, an int (not a bool) within [low, high]."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be between {low} and {high}, not {value}")
    return value


def _check_numbers(value: Any) -> None:
    """Integers beyond 64 bits have no json-c form; say so rather than let
    them be rounded."""
    if isinstance(value, int) and not isinstance(value, bool):
        if not -(2**63) <= value < 2**64:
            raise ValueError(f"the body holds {value}, which has no 64-bit JSON form")
    elif isinstance(value, dict):
        for item in value.values():
            _check_numbers(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _check_numbers(item)


# Every integer of 64 bits has at most 20 digits: a text without a run of
# 19 digits holds none out of range and needs no walk of the body. The
# runs are found with the digits mapped to "0" and one substring search,
# both at the speed of C.
_DIGITS_AS_ZERO = bytes.maketrans(b"0123456789", b"0" * 10)
_LONG_RUN = b"0" * 19


def _json_text(body: Any) -> bytes:
    """The compact JSON text of *body*, as json-c reads it."""
    try:
        # ASCII with escapes is json.dumps' fast path; json-c turns the
        # escapes back into UTF-8.
        text = json.dumps(body, allow_nan=False, separators=(",", ":"))
        # Except for the surrogates that stand for bytes that are not UTF-8
        # (U+DC80..U+DCFF), which must go out as those bytes.
        if "\\udc" in text:
            text = json.dumps(body, allow_nan=False, separators=(",", ":"), ensure_ascii=False)
    except (TypeError, ValueError) as e:
        raise type(e)(f"the body is not JSON: {e}") from None
    data = text.encode(_ENCODING, _ERRORS)
    if _LONG_RUN in data.translate(_DIGITS_AS_ZERO):
        _check_numbers(body)
    return data


# From this size on, a body that json-c would write back byte for byte is
# handed over as its text, which json-c then copies instead of parsing it
# and writing it again: plain ASCII (json-c writes other characters as
# UTF-8, not as escapes), nested no deeper than json-c surely parses (it
# takes 32 levels counting a scalar inside the innermost as one; a body
# nested 32 deep goes through json-c, which decides as it always has).
_VERBATIM_FROM = 1024
_NESTING = 31
_ALL_BUT_BRACKETS = bytes(b for b in range(256) if b not in b"[]{}")
_CLOSE_AS_SQUARE = bytes.maketrans(b"{}", b"[]")


def _nesting_at_most(data: bytes, limit: int) -> bool:
    """Whether the JSON text *data* nests no deeper than *limit*."""
    # The brackets outside strings: escaped backslashes and quotes first,
    # then every other piece between quotes is inside a string.
    plain = data.replace(b"\\\\", b"").replace(b'\\"', b"")
    outside = b"".join(plain.split(b'"')[::2])
    brackets = outside.translate(_CLOSE_AS_SQUARE, _ALL_BUT_BRACKETS)
    # Each pass takes away the innermost pairs, one level.
    for _ in range(limit):
        if not brackets:
            return True
        brackets = brackets.replace(b"[]", b"")
    return not brackets


def _verbatim(data: bytes) -> bool:
    if len(data) < _VERBATIM_FROM or not data.isascii() or b"\\u" in data:
        return False
    if data.count(b"[") + data.count(b"{") <= _NESTING:
        return True
    return _nesting_at_most(data, _NESTING)


def json_handle(body: Any) -> int:
    """A new json-c value holding *body*, for a send that takes it over.

    *body* is anything that :func:`json.dumps` writes, without NaN or
    infinities; json-c's own limits (nesting) raise :class:`ValueError`.
    """
    data = _json_text(body)
    if _verbatim(data):
        handle = _native.lib.json_object_new_object()
        copy = _native.libc.strdup(data)
        if not handle or not copy:
            json_release(handle)
            _native.libc.free(copy)
            raise MemoryError("zorv: no memory for the body")
        # The object now owns the copy: json_object_put frees it.
        _native.lib.json_object_set_serializer(
            handle, _native.userdata_serializer, copy, _native.userdata_free
        )
        return int(handle)
    error = ctypes.c_int(0)
    handle = _native.lib.json_tokener_parse_verbose(data, ctypes.byref(error))
    if not handle:
        desc = _native.lib.json_tokener_error_desc(error.value) or b"unknown error"
        raise ValueError(f"json-c does not take the body: {desc.decode(_ENCODING, 'replace')}")
    return int(handle)


def json_release(handle: Optional[int]) -> None:
    """Drops a json-c value that json_handle made and nothing took over."""
    if handle:
        _native.lib.json_object_put(handle)


def json_value(handle: Optional[int]) -> Any:
    """The Python value of a json-c value, which stays the caller's."""
    if not handle:
        return None
    length = ctypes.c_size_t(0)
    text = _native.lib.json_object_to_json_string_length(
        handle, JSON_C_TO_STRING_NOSLASHESCAPE, ctypes.byref(length)
    )
    if not text:
        raise MemoryError("zorv: json-c could not write a received message")
    return json.loads(ctypes.string_at(text, length.value).decode(_ENCODING, _ERRORS))


# json_type of json-c.
_NULL, _BOOLEAN, _DOUBLE, _INT, _OBJECT, _ARRAY, _STRING = range(7)
_INT64_MAX = 2**63 - 1
# A tree of at most this many values is read value by value; a larger one
# is written by json-c and read by json.loads, which is faster per value.
_WALKED = 32


class _TooLarge(Exception):
    """The tree is not one for a walk: json-c writes it instead."""


def _walk(handle: Optional[int], budget: list[int]) -> Any:
    """The Python value of a small json-c tree, read value by value;
    _TooLarge once more than the budget of values is seen."""
    budget[0] -= 1
    if budget[0] < 0:
        raise _TooLarge
    if not handle:
        return None
    lib = _native.lib
    kind = lib.json_object_get_type(handle)
    if kind == _STRING:
        n = lib.json_object_get_string_len(handle)
        return ctypes.string_at(lib.json_object_get_string(handle), n).decode(_ENCODING, _ERRORS)
    if kind == _INT:
        value = lib.json_object_get_int64(handle)
        # Beyond int64 json-c holds an unsigned value.
        return lib.json_object_get_uint64(handle) if value == _INT64_MAX else value
    if kind == _DOUBLE:
        number: float = lib.json_object_get_double(handle)
        if not math.isfinite(number):
            # What json-c writes for these depends on the text it read.
            raise _TooLarge
        return number
    if kind == _BOOLEAN:
        return bool(lib.json_object_get_boolean(handle))
    if kind == _ARRAY:
        n = lib.json_object_array_length(handle)
        if n > budget[0]:
            raise _TooLarge
        return [_walk(lib.json_object_array_get_idx(handle, i), budget) for i in range(n)]
    if kind == _OBJECT:
        if lib.json_object_object_length(handle) > budget[0]:
            raise _TooLarge
        out: dict[str, Any] = {}
        it = lib.json_object_iter_begin(handle)
        end = lib.json_object_iter_end(handle)
        while it.opaque != end.opaque:
            name = ctypes.string_at(lib.json_object_iter_peek_name(ctypes.byref(it)))
            value = lib.json_object_iter_peek_value(ctypes.byref(it))
            out[name.decode(_ENCODING, _ERRORS)] = _walk(value, budget)
            lib.json_object_iter_next(ctypes.byref(it))
        return out
    raise _TooLarge  # a type that this walk does not know


def received_value(handle: Optional[int]) -> Any:
    """The Python value of a received json-c value, which stays the
    caller's: a small tree value by value (a body of a few long strings
    costs no JSON text at all), a larger one through its text."""
    try:
        return _walk(handle, [_WALKED])
    except _TooLarge:
        return json_value(handle)


def member_value(handle: int, key: bytes, missing: Any) -> Any:
    """The Python value of member *key* of the json-c object *handle*, or
    *missing* when it has none."""
    value = ctypes.c_void_p()
    if not _native.lib.json_object_object_get_ex(handle, key, ctypes.byref(value)):
        return missing
    return received_value(value.value)


def sockaddr(storage: _native.SockaddrStorage, length: int) -> Optional[tuple[str, int]]:
    """(host, port) of an IPv4 or IPv6 socket address; None when empty.

    An IPv6 address with a scope gets it as ``%index``."""
    raw = ctypes.string_at(ctypes.addressof(storage), max(0, min(length, ctypes.sizeof(storage))))
    if storage.ss_family == socket.AF_INET and len(raw) >= 8:
        (port,) = struct.unpack("!H", raw[2:4])
        return socket.inet_ntop(socket.AF_INET, raw[4:8]), port
    if storage.ss_family == socket.AF_INET6 and len(raw) >= 28:
        (port,) = struct.unpack("!H", raw[2:4])
        (scope,) = struct.unpack("=I", raw[24:28])
        host = socket.inet_ntop(socket.AF_INET6, raw[8:24])
        return (f"{host}%{scope}" if scope else host), port
    return None
