# SPDX-License-Identifier: MIT
"""The replay guard: refuses a recorded signed message sent again."""

from __future__ import annotations

import ctypes
import threading

from . import _native
from .device import Device
from .message import Message

__all__ = ["ReplayGuard"]


class ReplayGuard:
    """Remembers the verified signed messages that a device took (at most
    :attr:`CAPACITY`), so that a copy sent again is refused while it is
    inside the device's age window.

    Unsigned messages are never refused: they can be forged at will. When
    the guard is full, the oldest entry goes and anything stamped at or
    before it is refused from then on, until that time leaves the window.
    With the device's age check off (timestamp_age 0) nothing is forgotten.
    """

    CAPACITY = _native.REPLAY_CAPACITY

    def __init__(self) -> None:
        # ctypes lets other threads run during the clearing call.
        self._lock = threading.Lock()
        self._guard = _native.Replay()
        self._address = ctypes.addressof(self._guard)
        self.clear()

    def clear(self) -> None:
        """Forgets every message."""
        with self._lock:
            _native.lib.Zorv_replay_init(ctypes.byref(self._guard))

    def __len__(self) -> int:
        """The number of messages remembered."""
        return int(self._guard.count)

    def check(self, device: Device, message: Message) -> bool:
        """True when *message* is new for *device* (and is now remembered);
        False for a replay, whose :attr:`~zorv.Message.refusal` becomes
        :attr:`Refusal.REPLAY`. A refused message is never new."""
        if not isinstance(device, Device):
            raise TypeError(f"device must be a zorv.Device, not {type(device).__name__}")
        if not isinstance(message, Message):
            raise TypeError(f"message must be a zorv.Message, not {type(message).__name__}")
        with self._lock:
            return bool(message._replay_check(self._address, device._record.address))
