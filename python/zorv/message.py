# SPDX-License-Identifier: MIT
"""A received datagram: the message with its header and body, or the
reason why the library refused it, and who sent it."""

from __future__ import annotations

import ctypes
from typing import Any, Optional

from . import _codes, _convert, _native

__all__ = ["Message", "Refusal"]


class Refusal(_codes.OpenCode):
    """Why the library refused a datagram; :attr:`NOTHING` means accepted."""

    NOTHING = 0
    RECEIVE = 1
    """The system reported a receive error (see :attr:`Message.errno`)."""
    JSON = 2
    """Not one JSON text, or nested too deeply."""
    STRUCTURE = 3
    """A header field is missing or of the wrong type."""
    VERSION = 4
    SOURCE = 5
    """The source is not 36 bytes, or holds a NUL."""
    CIPHER = 6
    """The cipher is neither "none" nor "hmac-sha256"."""
    NO_KEY = 7
    """Signed, and the bus has no key for the cipher."""
    SIGNATURE = 8
    """The signature is malformed or does not verify."""
    REPLAY = 9
    """Already seen inside its age window (see :class:`zorv.ReplayGuard`)."""

    @property
    def text(self) -> str:
        """The library's short English text for the code ("bad signature")."""
        return refusal_text(self)


def refusal_text(code: int) -> str:
    """The library's short text for a refusal code, also for a code that
    this package does not name ("unknown refusal")."""
    code = _convert.integer(code, "code", -(2**31), 2**31 - 1)
    return _convert.py_text(_native.lib.Zorv_refusal_text(code)) or ""


_MISSING: Any = object()  # no body
_UNREAD: Any = object()  # not turned into Python values yet


class Message:
    """One received datagram, as :meth:`zorv.Bus.recv` returns it.

    An accepted message (:attr:`accepted`) has its header fields and its
    body as Python values. A refused one has :attr:`refusal` saying why,
    the header fields None, and :attr:`log` with what the library logged
    about it. Both have the :attr:`sender` and the :attr:`length`.

    The library's parsed copy of an accepted message stays alive as long
    as the Message does (the acceptance filter, the standard replies and the
    replay guard read it); :meth:`release` (or leaving a ``with`` block)
    lets it go at once. The Python fields stay readable afterwards.

    The body, the targets and the sender are turned into Python values when
    they are first read, so that a message that is only counted or passed
    on costs no conversion.
    """

    version: Optional[str]
    source: Optional[str]
    """The sender's address, 36 bytes."""
    msg_type: Optional[str]
    dev_type: Optional[str]
    """The sender's device type."""
    action: Optional[str]
    cipher: Optional[str]
    cipher_flag: int
    """The :class:`zorv.Cipher` code of an accepted message, else 0."""
    signature: Optional[str]
    timestamp: int
    """The header's time stamp, seconds since the epoch; 0 when absent."""
    length: int
    """Bytes in the datagram."""
    errno: int
    """The system's error number of a :attr:`Refusal.RECEIVE`."""
    log: tuple[str, ...]
    """The lines that the library logged while reading the datagram."""

    _record: Optional[_native.Msg]
    _refusal: Refusal
    _body: Any
    _targets: Optional[list[Any]]
    _sender: Any
    _raw: _native.Msg

    def __init__(self) -> None:
        raise TypeError("Message objects come from Bus.recv()")

    @classmethod
    def _from_record(cls, record: _native.Msg) -> "Message":
        """Takes over *record*, filled by Zorv_read_msg; called under the
        library's lock."""
        self = object.__new__(cls)
        self._raw = record
        jmsg = record.jmsg
        # Owned from here on, whatever happens next (see __del__).
        self._record = record if jmsg else None
        if jmsg:
            self._refusal = Refusal.NOTHING
        else:
            self._refusal = Refusal(record.refusal)
        py_text = _convert.py_text
        self.version = py_text(record.version)
        self.source = py_text(record.source)
        self.msg_type = py_text(record.msgType)
        self.dev_type = py_text(record.devType)
        self.action = py_text(record.action)
        self.cipher = py_text(record.cipher)
        self.cipher_flag = record.cipher_flag if jmsg else 0
        self.signature = py_text(record.signature)
        self.timestamp = record.timestamp
        self.length = record.length
        self.errno = record.sys_errno
        self.log = ()
        self._sender = _UNREAD
        self._body = _UNREAD if jmsg else _MISSING
        self._targets = None if jmsg else []
        return self

    @property
    def sender(self) -> Optional[tuple[str, int]]:
        """The sender's (host, port)."""
        if self._sender is _UNREAD:
            raw = self._raw
            self._sender = _convert.sockaddr(raw.sender, raw.senderlen) if raw.senderlen else None
        sender: Optional[tuple[str, int]] = self._sender
        return sender

    @property
    def targets(self) -> list[Any]:
        """The addresses that the message is for; empty: every device."""
        targets = self._targets
        if targets is None:
            with _native.lock:
                record = self._native_record()
                assert record is not None, "an accepted message has targets"
                targets = self._targets = _convert.received_value(record.jtargets)
        return targets

    def _read_body(self) -> Any:
        """The body as Python values, or _MISSING, from the library's copy."""
        body = self._body
        if body is _UNREAD:
            with _native.lock:
                record = self._native_record()
                assert record is not None, "an accepted message has its copy until released"
                body = self._body = _convert.member_value(record.jmsg, b"body", _MISSING)
        return body

    @property
    def refusal(self) -> Refusal:
        """Why the library refused the datagram; NOTHING when accepted."""
        return self._refusal

    @property
    def reason(self) -> str:
        """The library's short text for :attr:`refusal`."""
        return refusal_text(int(self._refusal))

    @property
    def accepted(self) -> bool:
        """True for a well-formed, verified message not refused as a replay."""
        return self._refusal == Refusal.NOTHING

    @property
    def has_body(self) -> bool:
        """Whether the message has a "body" (which may be JSON null)."""
        return self._read_body() is not _MISSING

    @property
    def body(self) -> Any:
        """The body as Python values (dicts, lists, str, int, float, bool,
        None); None also when there is none (see :attr:`has_body`)."""
        body = self._read_body()
        return None if body is _MISSING else body

    def alive_timeout(self) -> int:
        """For an alive notification: the time (seconds since the epoch) at
        which its sender counts as gone, now plus the body's "timeout";
        0 when the body has none."""
        record = self._live("alive_timeout")
        with _native.lock:
            return int(_native.lib.Zorv_read_aliveTimeout(record.jmsg))

    def dev_type_matches(self, dev_type: str) -> bool:
        """For an is-alive query: whether its "devTypes" concern a device of
        type *dev_type* (no list: every device; "any" wildcards match)."""
        data = _convert.c_text(dev_type, "dev_type")
        record = self._live("dev_type_matches")
        with _native.lock:
            return bool(_native.lib.Zorv_isAliveDevType_match(record.jmsg, data))

    def targets_match(self, addr: str) -> bool:
        """Whether the targets are empty or hold *addr* byte for byte."""
        data = _convert.c_text(addr, "addr")
        record = self._live("targets_match")
        with _native.lock:
            return bool(_native.lib.Zorv_targets_match(record.jtargets, data))

    def release(self) -> None:
        """Lets the library's copy of the message go now rather than when the
        Message is collected. Safe to call more than once."""
        if self._record is not None:
            # What has not been read yet goes with the copy: read it now.
            self.targets
            self._read_body()
        with _native.lock:
            record, self._record = self._record, None
            if record is not None:
                _native.lib.Zorv_msg_release(ctypes.byref(record))

    def __del__(self) -> None:
        # Nothing else refers to the message: no lock is needed.
        record = getattr(self, "_record", None)
        if record is not None:
            self._record = None
            _native.lib.Zorv_msg_release(ctypes.byref(record))

    @property
    def released(self) -> bool:
        """True once the library's copy is gone (always for a refused one)."""
        return self._record is None

    def __enter__(self) -> "Message":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def __repr__(self) -> str:
        who = f" from {self.sender[0]} port {self.sender[1]}" if self.sender else ""
        if not self.accepted:
            return f"<zorv.Message refused: {self.reason}{who}>"
        return f"<zorv.Message {self.msg_type}/{self.action} source={self.source}{who}>"

    def _native_record(self) -> Optional[_native.Msg]:
        """The library's record of an accepted message; None for a refused
        one; ValueError once released."""
        if self._record is None and self.accepted:
            raise ValueError("the message has been released")
        return self._record

    def _live(self, what: str) -> _native.Msg:
        record = self._native_record()
        if record is None:
            raise ValueError(f"{what}() needs an accepted message, not one refused ({self.reason})")
        return record

    def _set_refusal(self, refusal: int) -> None:
        self._refusal = Refusal(refusal)
