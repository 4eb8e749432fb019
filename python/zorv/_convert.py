# SPDX-License-Identifier: MIT
"""Checks and conversions between Python values and what the C interface
takes and gives: strings, bounded integers, body texts and socket
addresses. Every argument is checked here before it reaches the library,
so that a wrong one raises a Python exception rather than reaching C.
"""

from __future__ import annotations

import ctypes
import json
import socket
import struct
from typing import Any, Optional, Union

from . import _ext, _native

__all__ = [
    "address",
    "c_name",
    "c_text",
    "integer",
    "json_text",
    "py_text",
    "sockaddr",
]

# Strings travel as UTF-8. Bytes that are not (the wire does not forbid
# them) come back as surrogates, and go out again unchanged.
_ENCODING = "utf-8"
_ERRORS = "surrogateescape"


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


# The body's JSON text, as json.dumps(body, allow_nan=False,
# separators=(",", ":")) writes it, through an encoder made once: json.dumps
# with arguments makes a new encoder for every call.
_plain = json.JSONEncoder(allow_nan=False, separators=(",", ":"))
_markers: dict[int, Any] = {}
_encode = (
    json.encoder.c_make_encoder(  # type: ignore[attr-defined]
        _markers,
        _plain.default,
        json.encoder.encode_basestring_ascii,  # type: ignore[attr-defined]
        None,
        ":",
        ",",
        False,
        False,
        False,
    )
    if json.encoder.c_make_encoder is not None  # type: ignore[attr-defined]
    else None
)


def _dumps(body: Any) -> str:
    if _encode is None or isinstance(body, str):
        return _plain.encode(body)
    try:
        return "".join(_encode(body, 0))
    except BaseException:
        # The encoder leaves the containers that it was inside marked.
        _markers.clear()
        raise


def json_text(body: Any) -> Union[str, bytes]:
    """The compact JSON text of *body* (anything that :func:`json.dumps`
    writes, without NaN or infinities), as the library sends it."""
    try:
        # ASCII with escapes is json.dumps' fast path.
        text = _dumps(body)
        # Except for the surrogates that stand for bytes that are not UTF-8
        # (U+DC80..U+DCFF), which must go out as those bytes.
        if "\\udc" in text:
            wide = json.dumps(body, allow_nan=False, separators=(",", ":"), ensure_ascii=False)
            return wide.encode(_ENCODING, _ERRORS)
    except (TypeError, ValueError) as e:
        raise type(e)(f"the body is not JSON: {e}") from None
    # Every integer of 64 bits has at most 20 digits: a text without a run
    # of 19 holds none out of range and needs no walk of the body.
    if _ext.has_long_number(text):
        _check_numbers(body)
    return text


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
