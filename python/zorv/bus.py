# SPDX-License-Identifier: MIT
"""A joined bus: sending, receiving and the standard replies."""

from __future__ import annotations

import ctypes
import errno as errno_module
import math
import os
import select
import threading
import time
import weakref
from typing import Any, Callable, Iterable, Optional, Sequence, Union

from . import _call, _convert, _native
from .device import Cipher, Device
from .errors import ErrorCode, JoinError, SendError
from .message import Message

__all__ = ["Bus", "KEY_LEN"]

KEY_LEN = 32
"""Length of a bus key in bytes."""

# poll() takes a C int of milliseconds; longer waits go in several.
_LONGEST_POLL_MS = 2**31 - 1

# Zorv_REFUSED_RECEIVE, and the errors of a read on an empty queue.
_REFUSED_RECEIVE = 1
_QUEUE_EMPTY = frozenset({errno_module.EAGAIN, errno_module.EWOULDBLOCK})
# The errors of a send on a socket whose queue has no room, or whose
# interface's queue is full.
_QUEUE_FULL = frozenset({errno_module.EAGAIN, errno_module.EWOULDBLOCK, errno_module.ENOBUFS})
# Sends tried while the queue stays full, each after a wait for room.
_SEND_TRIES = 100


def _close_fd(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


class _Keys:
    """The Zorv_security_t array of a bus and the key bytes it points to."""

    __slots__ = ("keys", "array", "_buffers")

    def __init__(self, keys: Iterable[Union[bytes, bytearray, memoryview]]) -> None:
        if isinstance(keys, (bytes, bytearray, memoryview, str)):
            raise TypeError("keys must be a sequence of keys, not a single " + type(keys).__name__)
        checked: list[bytes] = []
        for key in keys:
            if not isinstance(key, (bytes, bytearray, memoryview)):
                raise TypeError(f"a key must be bytes, not {type(key).__name__}")
            data = bytes(key)
            if len(data) != KEY_LEN:
                raise ValueError(f"a key is {KEY_LEN} bytes, not {len(data)}")
            checked.append(data)
        self.keys = tuple(checked)
        self._buffers = [(ctypes.c_ubyte * KEY_LEN).from_buffer_copy(k) for k in checked]
        self.array = (_native.Security * max(1, len(checked)))()
        for entry, buffer in zip(self.array, self._buffers):
            entry.cipher = int(Cipher.HMAC_SHA256)
            entry.key = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_ubyte))


# The library only reads a target list: one empty list serves every send.
_EVERY_DEVICE = (ctypes.c_char_p * 1)(None)


def _targets_array(targets: Optional[Sequence[str]]) -> "ctypes.Array[ctypes.c_char_p]":
    if targets is None or (isinstance(targets, (list, tuple)) and not targets):
        return _EVERY_DEVICE
    if isinstance(targets, (str, bytes)):
        raise TypeError(
            "targets must be a sequence of addresses, not a single " + type(targets).__name__
        )
    items = [_convert.address(t, "a target") for t in targets]
    return (ctypes.c_char_p * (len(items) + 1))(*items, None)


def _check_device(device: object) -> Device:
    if not isinstance(device, Device):
        raise TypeError(f"device must be a zorv.Device, not {type(device).__name__}")
    return device


class Bus:
    """A joined bus: one socket, member of the bus's multicast group.

    Made by :meth:`join`; closed by :meth:`close` or at the end of a
    ``with`` block (and, failing both, when collected)::

        with zorv.Bus.join("239.255.77.77", 7477) as bus:
            bus.send(device, "request", "isAlive")
            message = bus.recv(timeout=1.0)

    The methods may be called from several threads: the calls on one bus
    are taken one at a time (different buses are used at once).
    """

    _info: _native.BusInfo
    _keys: _Keys
    _fd: int
    _finalizer: weakref.finalize
    _closed: bool
    _lock: threading.Lock
    _info_ref: Any

    def __init__(self) -> None:
        raise TypeError("use Bus.join() to join a bus")

    @classmethod
    def join(
        cls,
        group: str,
        port: Union[int, str],
        hops: int = 1,
        loop: bool = True,
        interface: Optional[str] = None,
        keys: Iterable[Union[bytes, bytearray, memoryview]] = (),
    ) -> "Bus":
        """Joins the multicast *group* (IPv4 or IPv6, numeric or a name) on
        *port* (a number or a service name).

        *hops* is the multicast hop limit, *loop* whether this host hears
        its own datagrams, *interface* the network interface to use (by
        name; None lets the system choose). *keys* are the bus keys of 32
        bytes (see :func:`zorv.derive_key`): the first signs, and each of
        them verifies, so that [new, old] accepts both during a change of
        key. Raises :class:`JoinError` with the library's code (for
        example :attr:`ErrorCode.NOT_MULTICAST` for a unicast group, or
        :attr:`ErrorCode.NEEDS_INTERFACE` for ff02:: without *interface*).
        """
        group_c = _convert.c_text(group, "group")
        if isinstance(port, bool) or not isinstance(port, (int, str)):
            raise TypeError(f"port must be an int or a str, not {type(port).__name__}")
        if isinstance(port, int):
            port = str(_convert.integer(port, "port", 0, 65535))
        port_c = _convert.c_text(port, "port")
        hops = _convert.integer(hops, "hops", 0, 255)
        if not isinstance(loop, bool):
            raise TypeError(f"loop must be a bool, not {type(loop).__name__}")
        interface_c = None if interface is None else _convert.c_text(interface, "interface")
        key_set = _Keys(keys)

        self = object.__new__(cls)
        self._lock = threading.Lock()
        self._info = _native.BusInfo()
        self._info.sfd = -1
        self._keys = key_set
        options = _native.JoinOptions()
        options.group = group_c
        options.port = port_c
        options.ifname = interface_c
        options.hops = hops
        options.loop = int(loop)
        options.securities = self._securities(key_set)
        options.securities_nb = len(key_set.keys)
        errno = ctypes.c_int(0)
        code = _native.lib.Zorv_join(
            ctypes.byref(options), ctypes.byref(self._info), ctypes.byref(errno)
        )
        log = _call.take()
        if code != ErrorCode.OK:
            where = f" on {interface}" if interface else ""
            raise JoinError(
                f"cannot join the bus {group} port {port}{where}", code, errno.value, log.lines
            )
        self._fd = int(self._info.sfd)
        self._finalizer = weakref.finalize(self, _close_fd, self._fd)
        self._closed = False
        # recv waits in poll(), never in the library's read.
        os.set_blocking(self._fd, False)
        self._info_ref = ctypes.byref(self._info)
        return self

    @staticmethod
    def _securities(key_set: _Keys) -> Any:
        if not key_set.keys:
            return None
        return ctypes.cast(key_set.array, ctypes.POINTER(_native.Security))

    # ---- The bus itself ---------------------------------------------------

    @property
    def keys(self) -> Sequence[bytes]:
        """The bus keys, the signing one first. Assign a new list to change
        them, for example [new, old] during a change of key."""
        return self._keys.keys

    @keys.setter
    def keys(self, keys: Sequence[bytes]) -> None:
        key_set = _Keys(keys)
        with self._lock:
            self._keys = key_set
            self._info.securities = self._securities(key_set)
            self._info.securities_nb = len(key_set.keys)

    @property
    def hops(self) -> int:
        """The hop limit that the bus-configuration replies report."""
        return int(self._info.hops)

    @property
    def group(self) -> tuple[str, int]:
        """The (host, port) of the group, numeric."""
        found = _convert.sockaddr(self._info.addr, self._info.addrlen)
        assert found is not None, "a joined bus has an IPv4 or IPv6 group"
        return found

    @property
    def closed(self) -> bool:
        """True once the bus is closed."""
        return self._closed

    def fileno(self) -> int:
        """The socket, for :mod:`selectors` and :func:`select.select`; it
        stays the bus's."""
        self._check_open()
        return self._fd

    def close(self) -> None:
        """Leaves the bus: closes its socket. Safe to call more than once."""
        with self._lock:
            self._closed = True
            self._finalizer()

    def __enter__(self) -> "Bus":
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return "<zorv.Bus closed>"
        host, port = self.group
        return f"<zorv.Bus {host} port {port}>"

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("operation on a closed bus")

    def _check_can_send(self, device: Device) -> None:
        # The replies of the library refuse a signed send without a key
        # silently.
        self._check_open()
        if device.send_cipher == Cipher.HMAC_SHA256 and not self._keys.keys:
            raise SendError("cannot send signed (hmac-sha256)", ErrorCode.NO_KEY)

    # ---- Messages ---------------------------------------------------------

    def send(
        self,
        device: Device,
        msg_type: str,
        action: str,
        body: Any = None,
        targets: Optional[Sequence[str]] = None,
    ) -> None:
        """Sends one message from *device* to *targets* (addresses; none:
        every device), with *body* (any JSON value as Python objects; None
        for no body). Signed when the device's send_cipher says so, with the
        first key. Raises :class:`SendError` with the library's code when it
        could not be sent."""
        dev = _check_device(device)
        msg_type_c = _convert.c_name(msg_type, "msg_type")
        action_c = _convert.c_name(action, "action")
        targets_c = _targets_array(targets)
        errno = ctypes.c_int(0)
        for attempt in range(_SEND_TRIES):
            handle = None if body is None else _convert.json_handle(body)
            with self._lock:
                if self._closed:
                    _convert.json_release(handle)
                    raise ValueError("operation on a closed bus")
                # The library takes the body over, whatever the result.
                code = _native.lib.Zorv_send(
                    self._info_ref,
                    dev._c(),
                    msg_type_c,
                    action_c,
                    handle,
                    targets_c,
                    ctypes.byref(errno),
                )
            if code == ErrorCode.OK:
                return
            log = _call.take()
            full = code == ErrorCode.SEND and errno.value in _QUEUE_FULL
            if not full or attempt + 1 == _SEND_TRIES or not self._wait_for_room():
                raise SendError(
                    f"could not send {msg_type}/{action}", code, errno.value, log.lines
                )

    def recv(
        self, timeout: Optional[float] = None, answering: Optional[Device] = None
    ) -> Optional[Message]:
        """Receives one datagram and returns it as a :class:`Message`,
        accepted or refused (see :attr:`Message.accepted`).

        Waits at most *timeout* seconds (None: as long as it takes, 0: not
        at all) and returns None when nothing came. With *answering*, the
        alive answer that this device owes (:meth:`answer_standard`) is
        sent when it falls due meanwhile; :class:`SendError` when it could
        not be.
        """
        dev = None if answering is None else _check_device(answering)
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError(
                    f"timeout must be a number of seconds, not {type(timeout).__name__}"
                )
            if math.isnan(timeout) or timeout < 0:
                raise ValueError(f"timeout must be at least 0, not {timeout}")
        self._check_open()
        deadline = None if timeout is None or math.isinf(timeout) else time.monotonic() + timeout
        record = _native.Msg()
        poller = None
        while True:
            due_ms = -1 if dev is None else self._send_due(dev)
            with self._lock:
                self._check_open()
                # The socket does not block: an empty queue is a receive
                # error, EAGAIN, and costs no poll while datagrams wait.
                _native.lib.Zorv_read_msg(self._info_ref, ctypes.byref(record))
            if record.refusal != _REFUSED_RECEIVE or record.sys_errno not in _QUEUE_EMPTY:
                break
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            if poller is None:
                # One poll object per call: several threads may wait on one bus.
                poller = select.poll()
                poller.register(self._fd, select.POLLIN)
            wait_ms = None if left is None else min(math.ceil(left * 1000), _LONGEST_POLL_MS)
            if due_ms >= 0 and (wait_ms is None or due_ms < wait_ms):
                wait_ms = due_ms
            poller.poll(wait_ms)
        message = Message._from_record(record)
        if not message.accepted:
            message.log = _call.take().lines
        return message

    # ---- Standard replies -------------------------------------------------

    def notify_alive(self, device: Device) -> None:
        """Announces *device* to every device: "notify"/"alive" with a
        timeout of twice its alivemax."""
        dev = _check_device(device)
        self._reply(
            "notify_alive",
            dev,
            lambda: bool(_native.lib.Zorv_notify_alive(ctypes.byref(self._info), dev._c())),
        )

    def reply_get_description(self, device: Device, target: Optional[str] = None) -> None:
        """Sends the description of *device* to *target* (None: everyone)."""
        self._reply_to("getDescription", device, target)

    def reply_get_ciphers(self, device: Device, target: Optional[str] = None) -> None:
        """Sends the "getCiphers" reply to *target*."""
        self._reply_to("getCiphers", device, target)

    def reply_set_ciphers(self, device: Device, target: Optional[str] = None) -> None:
        """Sends the "setCiphers" reply to *target*; nothing changes."""
        self._reply_to("setCiphers", device, target)

    def reply_get_bus_config(self, device: Device, target: Optional[str] = None) -> None:
        """Sends the bus's group, port and hops to *target*."""
        self._reply_to("getBusConfig", device, target)

    def reply_set_bus_config(self, device: Device, target: Optional[str] = None) -> None:
        """As :meth:`reply_get_bus_config`, as "setBusConfig"; nothing changes."""
        self._reply_to("setBusConfig", device, target)

    def reply_standard(self, device: Device, message: Message) -> bool:
        """Answers *message* for *device* when it is a standard request that
        concerns the device (getDescription, getCiphers, setCiphers,
        getBusConfig, setBusConfig, or isAlive for its type); never a
        message of the device's own. Returns whether it answered; raises
        :class:`SendError` when the answer could not be sent."""
        return self._standard(
            device,
            message,
            lambda dev, record: bool(
                _native.lib.Zorv_reply_standard(
                    ctypes.byref(self._info), dev._c(), ctypes.byref(record)
                )
            ),
        )

    def answer_standard(self, device: Device, message: Message) -> bool:
        """As :meth:`reply_standard`, but an is-alive query for every device
        is answered at a random moment of the window that the query states
        ("spreadMs", 100 ms by default), so that a whole fleet does not
        answer in the same millisecond: the answer is owed by *device* and
        sent by :meth:`recv` with ``answering=device``, or by
        :meth:`send_due`. A query that the asker's known answers leave the
        device out of is not answered. Returns whether a reply was sent or
        an answer is owed; raises :class:`SendError` when a reply could not
        be sent."""
        return self._standard(
            device,
            message,
            lambda dev, record: bool(
                _native.lib.Zorv_answer_standard(
                    ctypes.byref(self._info),
                    dev._c(),
                    ctypes.byref(dev._answers()),
                    ctypes.byref(record),
                )
            ),
        )

    def _standard(
        self, device: Device, message: Message, call: Callable[[Device, _native.Msg], bool]
    ) -> bool:
        # The standard answers: call answers the message's record for the
        # device, under the bus's lock; a failure is told by its log lines.
        dev = _check_device(device)
        if not isinstance(message, Message):
            raise TypeError(f"message must be a zorv.Message, not {type(message).__name__}")
        record = message._native_record()
        if record is None or not message.accepted:
            return False
        self._check_can_send(dev)
        with self._lock:
            self._check_open()
            answered = call(dev, record)
        if answered:
            return True
        log = _call.take()
        if log.lines:
            raise SendError(f"could not answer {message.action}", log.code, 0, log.lines)
        return False

    def send_due(self, device: Device) -> Optional[float]:
        """Sends the alive answer that *device* owes once it is due: for a
        program with an event loop of its own. Returns the seconds until
        the owed answer is due, or None when nothing is owed (any more);
        raises :class:`SendError` when the answer could not be sent."""
        due_ms = self._send_due(_check_device(device))
        return None if due_ms < 0 else due_ms / 1000

    def notify_goodbye(self, device: Device) -> None:
        """Says that *device* is gone now: "notify"/"alive" with a timeout
        of 0, which every listener takes as gone at once. For a program
        that stops cleanly."""
        dev = _check_device(device)
        self._reply(
            "notify_goodbye",
            dev,
            lambda: bool(_native.lib.Zorv_notify_goodbye(ctypes.byref(self._info), dev._c())),
        )

    def _send_due(self, dev: Device) -> int:
        # A failed send is told only by its log lines, and is not tried
        # again by the library.
        with self._lock:
            self._check_open()
            due_ms = int(
                _native.lib.Zorv_answers_send_due(
                    ctypes.byref(self._info), dev._c(), ctypes.byref(dev._answers())
                )
            )
        log = _call.take()
        if log.code:
            raise SendError("could not send the owed alive answer", log.code, 0, log.lines)
        return due_ms

    def _reply_to(self, action: str, device: Device, target: Optional[str]) -> None:
        dev = _check_device(device)
        target_c = None if target is None else _convert.address(target, "target")
        function = getattr(_native.lib, "Zorv_reply_" + action)
        self._reply(
            action, dev, lambda: bool(function(ctypes.byref(self._info), dev._c(), target_c))
        )

    def _reply(self, what: str, device: Device, call: Callable[[], bool]) -> None:
        # The replies have no code of their own: the code is the one that
        # the library logged with the failure. A refused one is tried once
        # more when the socket had no room: the replies leave no errno.
        self._check_can_send(device)
        for attempt in range(2):
            with self._lock:
                self._check_open()
                sent = call()
            if sent:
                return
            log = _call.take()
            if attempt == 0 and log.code == ErrorCode.SEND and self._wait_for_room(0.0):
                continue
            raise SendError(f"could not send {what}", log.code, 0, log.lines)

    def _wait_for_room(self, at_most: float = 1.0) -> bool:
        """Waits until the socket, which does not block, takes a datagram
        again, at most *at_most* seconds (0: only whether it would now
        after a short wait); True when it does."""
        poller = select.poll()
        poller.register(self._fd, select.POLLOUT)
        return bool(poller.poll(max(10, int(at_most * 1000))))
