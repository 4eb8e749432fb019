# SPDX-License-Identifier: MIT
"""The device that a program speaks for, and the cipher codes."""

from __future__ import annotations

import ctypes
import dataclasses
import enum
import uuid
from typing import TYPE_CHECKING, Optional, Sequence

from . import _convert, _native

if TYPE_CHECKING:
    from .message import Message

__all__ = ["Cipher", "Device", "new_address"]


class Cipher(enum.IntFlag):
    """Cipher codes. They are single bits, so a set of them is their OR."""

    NONE = 1
    """Unsigned messages, with an empty signature."""
    HMAC_SHA256 = 2
    """Messages signed with HMAC-SHA256 under the bus key."""


_ALL_CIPHERS = Cipher.NONE | Cipher.HMAC_SHA256


def new_address() -> str:
    """A fresh random bus address (36 bytes, a UUID in text form)."""
    return str(uuid.uuid4())


def _cipher_set(value: object, what: str, single: bool) -> int:
    code = _convert.integer(value, what, 0, 2**32 - 1)
    if code & ~int(_ALL_CIPHERS):
        raise ValueError(f"{what} holds an unknown cipher code: {code:#x}")
    if single and code not in (Cipher.NONE, Cipher.HMAC_SHA256):
        raise ValueError(f"{what} must be exactly one cipher, not {code:#x}")
    return code


def _text_list(value: Optional[Sequence[str]], what: str) -> Optional[list[bytes]]:
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of str, not a single {type(value).__name__}")
    return [_convert.c_text(item, f"an entry of {what}") for item in value]


@dataclasses.dataclass(frozen=True)
class Device:
    """One device that the program speaks for: its address and type, its
    description and which ciphers it takes and sends.

    The fields are checked when the device is made; a wrong one raises
    :class:`TypeError` or :class:`ValueError`. The record is frozen: use
    :func:`dataclasses.replace` for a changed copy.
    """

    dev_type: str
    """The device's type, "prefix.suffix"."""
    addr: str = dataclasses.field(default_factory=new_address)
    """Its own address, 36 bytes: the source of what it sends."""
    alivemax: int = 30
    """Its alive notifications announce twice this many seconds."""
    vendor_id: Optional[str] = None
    product_id: Optional[str] = None
    version: Optional[str] = None
    parent: Optional[str] = None
    """The address of its parent; reported only when 36 bytes long."""
    url: Optional[str] = None
    unsupported_methods: Optional[Sequence[str]] = None
    unsupported_notifications: Optional[Sequence[str]] = None
    supported_ciphers: Cipher = Cipher.NONE
    """Carried for the caller; the library never reads it."""
    enabled_ciphers: Cipher = Cipher.NONE
    """The ciphers of the messages that it accepts."""
    send_cipher: Cipher = Cipher.NONE
    """The cipher of everything that it sends."""
    timestamp_age: int = 0
    """The largest accepted age of a message in seconds; 0: no limit."""

    def __post_init__(self) -> None:
        for name in ("unsupported_methods", "unsupported_notifications"):
            value = getattr(self, name)
            if value is not None:
                _text_list(value, name)  # a single str is refused here
                object.__setattr__(self, name, tuple(value))
        # The C record is built once, from checked fields, together with
        # the buffers that its pointers point into.
        object.__setattr__(self, "_record", _Record(self))

    def accepts(self, message: "Message") -> bool:
        """Whether *message* concerns this device: it targets the device, is
        not older than :attr:`timestamp_age` and uses an enabled cipher.
        A refused message concerns no device."""
        return self.accept_reason(message) == 0

    def accept_reason(self, message: "Message") -> int:
        """Why *message* does not concern this device, checked in the order
        of :meth:`accepts`: 0 when it does, 1 not targeted (also for a
        refused message), 2 too old, 3 no time stamp while the age check is
        on, 4 a cipher that the device does not enable."""
        from .message import Message

        if not isinstance(message, Message):
            raise TypeError(f"message must be a zorv.Message, not {type(message).__name__}")
        return message._accept_reason(self._record.address)

    if TYPE_CHECKING:
        # Set by __post_init__, outside the dataclass's fields.
        _record: "_Record"


class _Record:
    """The Zorv_devinfo_t of a Device and the buffers that it points into."""

    __slots__ = ("devinfo", "address", "answers", "answers_address", "_keep")

    def __init__(self, d: Device) -> None:
        keep: list[object] = []

        def text(value: Optional[str], what: str) -> Optional[bytes]:
            if value is None:
                return None
            data = _convert.c_text(value, what)
            keep.append(data)
            return data

        def text_array(
            value: Optional[Sequence[str]], what: str
        ) -> "Optional[ctypes.Array[ctypes.c_char_p]]":
            items = _text_list(value, what)
            if items is None:
                return None
            array = (ctypes.c_char_p * (len(items) + 1))(*items, None)
            keep.append(array)
            return array

        info = _native.DevInfo()
        info.addr = _convert.address(d.addr, "addr")
        if not _convert.c_text(d.dev_type, "dev_type"):
            raise ValueError("dev_type must not be empty")
        info.devType = text(d.dev_type, "dev_type")
        info.alivemax = _convert.integer(d.alivemax, "alivemax", 0, 2**32 - 1)
        info.vendorId = text(d.vendor_id, "vendor_id")
        info.productId = text(d.product_id, "product_id")
        info.version = text(d.version, "version")
        info.parent = text(d.parent, "parent")
        info.url = text(d.url, "url")
        methods = text_array(d.unsupported_methods, "unsupported_methods")
        notifications = text_array(d.unsupported_notifications, "unsupported_notifications")
        if methods is not None:
            info.unsupportedMethods = ctypes.cast(methods, ctypes.POINTER(ctypes.c_char_p))
        if notifications is not None:
            info.unsupportedNotifications = ctypes.cast(
                notifications, ctypes.POINTER(ctypes.c_char_p)
            )
        for name, field, single in (
            ("supported_ciphers", "supportedCiphers", False),
            ("enabled_ciphers", "enabledCiphers", False),
            ("send_cipher", "sendCipher", True),
        ):
            code = _cipher_set(getattr(d, name), name, single)
            setattr(info, field, code)
            object.__setattr__(d, name, Cipher(code))
        info.timestampAge = _convert.integer(
            d.timestamp_age, "timestamp_age", -(2**63), 2**63 - 1
        )
        self.devinfo = info
        # Taken once: every call into the library passes it.
        self.address = ctypes.addressof(info)
        # The alive answer that the device owes (Bus.answer_standard): zero
        # is the record that owes nothing.
        self.answers = _native.Answers()
        self.answers_address = ctypes.addressof(self.answers)
        self._keep = keep
