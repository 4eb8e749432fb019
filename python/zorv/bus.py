# SPDX-License-Identifier: MIT
"""A joined bus: sending, receiving and the standard replies, as blocking
calls, an iteration, a callback loop and coroutines on asyncio."""

from __future__ import annotations

import asyncio
import ctypes
import math
import os
import signal
import threading
from typing import (
    Any,
    AsyncIterator,
    Callable,
    Iterable,
    Iterator,
    Optional,
    Sequence,
    Union,
    cast,
)

from . import _call, _convert, _ext, _native
from .device import Cipher, Device
from .errors import ErrorCode, JoinError, SendError, error_text
from .message import Message

__all__ = ["Bus", "DEFAULT_GROUP", "DEFAULT_PORT", "KEY_LEN"]

KEY_LEN = 32
"""Length of a bus key in bytes."""

DEFAULT_GROUP = "239.255.77.77"
"""The group that the zorv tool joins unless told otherwise."""
DEFAULT_PORT = 7477
"""The port that the zorv tool uses unless told otherwise."""

# The longest wait that the library's poll() takes, in milliseconds: a
# longer timeout waits without end (it is longer than 24 days).
_LONGEST_WAIT_MS = 2**31 - 1

_MessageBase = _ext.MessageBase

# Messages that an async iteration takes from a full queue before it lets
# the event loop's other tasks run.
_ASYNC_BATCH = 32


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


def _check_device(device: object) -> Device:
    if not isinstance(device, Device):
        raise TypeError(f"device must be a zorv.Device, not {type(device).__name__}")
    return device


def _answering(device: Optional[Device]) -> tuple[Optional[int], Optional[int]]:
    """The addresses of the records of a device that answers while its
    program waits, and of the answer that it owes."""
    if device is None:
        return None, None
    record = _check_device(device)._record
    return record.address, record.answers_address


def _seconds(timeout: object) -> Optional[float]:
    """A checked timeout in seconds; None: without end."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"timeout must be at least 0, not {timeout}")
    return None if math.isinf(timeout) else float(timeout)


def _milliseconds(seconds: Optional[float]) -> int:
    if seconds is None:
        return -1
    ms = math.ceil(seconds * 1000)
    return -1 if ms > _LONGEST_WAIT_MS else ms


class Bus:
    """A joined bus: one socket, member of the bus's multicast group.

    Made by :meth:`join`; closed by :meth:`close` or at the end of a
    ``with`` block (and, failing both, when collected)::

        with zorv.Bus.join("239.255.77.77", 7477) as bus:
            bus.send(device, "request", "isAlive")
            message = bus.recv(timeout=1.0)

    Messages come one at a time from :meth:`recv`, or from an iteration
    (``for message in bus:``, or :meth:`messages`), a callback loop
    (:meth:`loop_forever`) or on asyncio (:meth:`arecv`, ``async for`` over
    :meth:`aiter`); the iterations end when the bus is closed or stopped
    (:meth:`stop`, :meth:`stop_on_signals`).

    The methods may be called from several threads: the calls on one bus
    are taken one at a time (different buses are used at once), and a wait
    for a datagram lets the other threads run.
    """

    _info: _native.BusInfo
    _keys: _Keys
    _fd: int
    _port: _ext.Port
    _waiters: set["asyncio.Future[None]"]
    _waiters_lock: threading.Lock

    def __init__(self) -> None:
        raise TypeError("use Bus.join() to join a bus")

    @classmethod
    def join(
        cls,
        group: str = DEFAULT_GROUP,
        port: Union[int, str] = DEFAULT_PORT,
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
        # The port owns the socket from here on: it closes it when closed or
        # collected.
        self._port = _ext.Port(self._info, ctypes.addressof(self._info))
        self._waiters = set()
        self._waiters_lock = threading.Lock()
        # Waits happen in poll(), never in the library's read.
        os.set_blocking(self._fd, False)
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
        address = ctypes.addressof(key_set.array) if key_set.keys else None
        self._port.set_keys(address, len(key_set.keys))
        self._keys = key_set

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
        return self._port.closed

    @property
    def stopped(self) -> bool:
        """True once :meth:`stop` was called: the iterations and loops of
        the bus have ended, or end at once."""
        return self._port.stopped

    def fileno(self) -> int:
        """The socket, for :mod:`selectors` and :func:`select.select`; it
        stays the bus's."""
        self._check_open()
        return self._fd

    def close(self) -> None:
        """Leaves the bus: closes its socket, and ends the waits, iterations
        and loops on it, in every thread. Safe to call more than once."""
        self._port.close()
        self._wake_waiters()

    def stop(self) -> None:
        """Ends the iterations and loops of the bus (``for message in
        bus``, :meth:`messages`, :meth:`loop_forever`, :meth:`aiter`),
        those running in any thread and those started later, while the bus
        stays open, for example to say goodbye. :meth:`recv` and
        :meth:`arecv` go on working. Safe in a signal handler and from any
        thread."""
        self._port.stop()
        self._wake_waiters()

    def stop_on_signals(
        self, signals: Iterable[int] = (signal.SIGINT, signal.SIGTERM)
    ) -> None:
        """Makes *signals* (by default SIGINT, the Ctrl-C, and SIGTERM, what
        ``kill`` and service managers send) call :meth:`stop`, so that the
        program's loop ends and it can say goodbye and exit 0. From the
        main thread; an asyncio program uses
        ``loop.add_signal_handler(signum, bus.stop)`` instead."""
        for signum in signals:
            signal.signal(signum, lambda _signum, _frame: self.stop())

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
        if self._port.closed:
            raise ValueError("operation on a closed bus")

    def _check_can_send(self, device: Device) -> None:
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
        every device), with *body* (any JSON value as Python objects,
        written by :func:`json.dumps`; None for no body). Signed when the
        device's send_cipher says so, with the first key. Raises
        :class:`SendError` with the library's code when it could not be
        sent (after waiting for room while the socket's queue was full),
        :class:`ValueError` for a body that the bus does not take."""
        record = (device if device.__class__ is Device else _check_device(device))._record
        msg_type_c = _convert.c_name(msg_type, "msg_type")
        action_c = _convert.c_name(action, "action")
        port = self._port
        failed: Union[None, bool, tuple[int, int]]
        if body is None:
            failed = port.send(record.address, msg_type_c, action_c, None, targets)
        else:
            # The module writes the body as json.dumps does; what it leaves
            # to the json module (or refuses, with the json module's error)
            # goes through json.dumps itself.
            failed = port.send_value(record.address, msg_type_c, action_c, body, targets)
            if failed is False:
                text = _convert.json_text(body)
                failed = port.send(record.address, msg_type_c, action_c, text, targets)
        self._sent(msg_type, action, failed)

    def send_text(
        self,
        device: Device,
        msg_type: str,
        action: str,
        body_text: Union[str, bytes, None],
        targets: Optional[Sequence[str]] = None,
    ) -> None:
        """As :meth:`send`, with the body given as its JSON text (for
        example :attr:`Message.body_text` of a message passed on), sent as
        it is; None for no body. :class:`ValueError` for a text that is not
        exactly one JSON value (the library checks it)."""
        record = _check_device(device)._record
        if body_text is not None and not isinstance(body_text, (str, bytes)):
            raise TypeError(f"body_text must be str or bytes, not {type(body_text).__name__}")
        text = body_text
        if isinstance(text, str):
            text = text.encode("utf-8", "surrogateescape")
        self._sent(
            msg_type,
            action,
            self._port.send(
                record.address,
                _convert.c_name(msg_type, "msg_type"),
                _convert.c_name(action, "action"),
                text,
                targets,
            ),
        )

    def _sent(self, msg_type: str, action: str, failed: Union[None, bool, tuple[int, int]]) -> None:
        if isinstance(failed, tuple):
            code, errno = failed
            log = _call.take()
            if code == ErrorCode.BODY:
                raise ValueError(f"the library does not take the body: {error_text(code)}")
            raise SendError(f"could not send {msg_type}/{action}", code, errno, log.lines)

    def recv(
        self, timeout: Optional[float] = None, answering: Optional[Device] = None
    ) -> Optional[Message]:
        """Receives one datagram and returns it as a :class:`Message`,
        accepted or refused (see :attr:`Message.accepted`).

        Waits at most *timeout* seconds (None: as long as it takes, 0: not
        at all) and returns None when nothing came. With *answering*, the
        alive answer that this device owes (:meth:`answer_standard`) is
        sent when it falls due meanwhile; :class:`SendError` when it could
        not be. A signal's handler runs during the wait, and Ctrl-C raises
        KeyboardInterrupt; a :meth:`stop` meanwhile ends the wait with None.
        """
        if answering is None and timeout is None:
            got = self._port.read(None, None, -1, False)
            if type(got) is Message and not got._refusal:
                return got
            return self._received(got)
        dev, answers = _answering(answering)
        wait_ms = _milliseconds(_seconds(timeout))
        return self._received(self._port.read(dev, answers, wait_ms, False))

    def _received(self, got: Union[_ext.MessageBase, None, bool, int]) -> Optional[Message]:
        # What the port read: a message, None (nothing in time), False
        # (stopped or closed) or the code of a failed owed answer.
        if isinstance(got, _MessageBase):
            # Every message that the port makes is a Message (see bind()).
            message = cast(Message, got)
            if message._refusal:
                message.log = _call.take().lines
            return message
        if got is None or got is False:
            return None
        log = _call.take()
        raise SendError("could not send the owed alive answer", int(got), 0, log.lines)

    def messages(
        self, answering: Optional[Device] = None, refused: bool = False
    ) -> Iterator[Message]:
        """The messages as they come, until the bus is closed or stopped::

            for message in bus.messages(answering=device):
                bus.answer_standard(device, message)

        Only accepted messages, unless *refused*, which adds the refused
        datagrams (their refusal is logged either way, see
        :attr:`Message.log`). *answering* as for :meth:`recv`. ``for
        message in bus`` is the same without arguments."""
        dev, answers = _answering(answering)
        read = self._port.read
        while True:
            got = read(dev, answers, -1, True)
            if got is False:
                return
            message = self._received(got)
            if message is not None and (refused or message.accepted):
                yield message

    def __iter__(self) -> Iterator[Message]:
        """The accepted messages as they come, until the bus is closed or
        stopped: :meth:`messages` without arguments."""
        return self.messages()

    def loop_forever(
        self,
        on_message: Callable[["Bus", Message], object],
        answering: Optional[Device] = None,
        refused: bool = False,
    ) -> None:
        """Calls ``on_message(bus, message)`` for each message until the bus
        is closed or stopped (the callback may call :meth:`stop` itself).
        *answering* and *refused* as for :meth:`messages`. An exception of
        the callback ends the loop and goes on to the caller."""
        for message in self.messages(answering=answering, refused=refused):
            on_message(self, message)

    # ---- asyncio ----------------------------------------------------------

    async def arecv(
        self, timeout: Optional[float] = None, answering: Optional[Device] = None
    ) -> Optional[Message]:
        """As :meth:`recv`, as a coroutine of the running asyncio loop: the
        socket waits in the loop (``add_reader``), in no thread of its own.
        None when nothing came within *timeout* seconds, or when the bus
        was closed or stopped meanwhile."""
        dev, answers = _answering(answering)
        seconds = _seconds(timeout)
        loop = asyncio.get_running_loop()
        deadline = None if seconds is None else loop.time() + seconds
        was_stopped = self._port.stopped
        while True:
            if self._port.closed or (self._port.stopped and not was_stopped):
                return None
            got = self._port.read_now(dev, answers)
            if got is not None:
                return self._received(got)
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                return None
            await self._readable(loop, self._due_within(answering, left), not was_stopped)

    async def aiter(
        self, answering: Optional[Device] = None, refused: bool = False
    ) -> AsyncIterator[Message]:
        """As :meth:`messages`, as an asynchronous iterator on the running
        asyncio loop, until the bus is closed or stopped::

            async for message in bus.aiter(answering=device):
                bus.answer_standard(device, message)
        """
        dev, answers = _answering(answering)
        loop = asyncio.get_running_loop()
        port = self._port
        taken = 0
        while not (port.closed or port.stopped):
            got = port.read_now(dev, answers)
            if got is None:
                taken = 0
                await self._readable(loop, self._due_within(answering, None), True)
                continue
            message = self._received(got)
            if message is not None and (refused or message.accepted):
                yield message
            taken += 1
            if taken >= _ASYNC_BATCH:
                # A queue that stays full must not keep the loop's other
                # tasks waiting.
                taken = 0
                await asyncio.sleep(0)

    def _due_within(self, answering: Optional[Device], left: Optional[float]) -> Optional[float]:
        # The wait until the owed answer falls due, when it is shorter.
        if answering is None:
            return left
        due = self.send_due(answering)
        if due is None:
            return left
        return due if left is None else min(due, left)

    async def _readable(
        self, loop: asyncio.AbstractEventLoop, wait: Optional[float], stoppable: bool
    ) -> None:
        """Waits in *loop* until the socket is readable, *wait* seconds have
        passed (None: without end), or the bus is closed (or stopped, when
        *stoppable*)."""
        ready: "asyncio.Future[None]" = loop.create_future()

        def wake() -> None:
            if not ready.done():
                ready.set_result(None)

        loop.add_reader(self._fd, wake)
        timer = None if wait is None else loop.call_later(wait, wake)
        with self._waiters_lock:
            self._waiters.add(ready)
        try:
            if self._port.closed or (stoppable and self._port.stopped):
                return
            await ready
        finally:
            with self._waiters_lock:
                self._waiters.discard(ready)
            if timer is not None:
                timer.cancel()
            loop.remove_reader(self._fd)

    def _wake_waiters(self) -> None:
        # From any thread: each waiting coroutine is woken in its own loop.
        with self._waiters_lock:
            waiting = list(self._waiters)
        for ready in waiting:
            try:
                ready.get_loop().call_soon_threadsafe(
                    lambda r=ready: r.done() or r.set_result(None)
                )
            except RuntimeError:
                pass  # its loop is closed: nothing waits any more

    # ---- Standard replies -------------------------------------------------

    def notify_alive(self, device: Device) -> None:
        """Announces *device* to every device: "notify"/"alive" with a
        timeout of twice its alivemax."""
        dev = _check_device(device)
        self._check_can_send(dev)
        self._coded("notify_alive", self._port.announce(dev._record.address))

    def notify_goodbye(self, device: Device) -> None:
        """Says that *device* is gone now: "notify"/"alive" with a timeout
        of 0, which every listener takes as gone at once. For a program
        that stops cleanly."""
        dev = _check_device(device)
        self._check_can_send(dev)
        self._coded("notify_goodbye", self._port.goodbye(dev._record.address))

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
        return self._standard(device, message, owed=False)

    def answer_standard(self, device: Device, message: Message) -> bool:
        """As :meth:`reply_standard`, but an is-alive query for every device
        is answered at a random moment of the window that the query states
        ("spreadMs", 100 ms by default), so that a whole fleet does not
        answer in the same millisecond: the answer is owed by *device* and
        sent by :meth:`recv` (and the iterations and loops) with
        ``answering=device``, or by :meth:`send_due`. A query that the
        asker's known answers leave the device out of is not answered.
        Returns whether a reply was sent or an answer is owed; raises
        :class:`SendError` when a reply could not be sent."""
        return self._standard(device, message, owed=True)

    def _standard(self, device: Device, message: Message, owed: bool) -> bool:
        dev = _check_device(device)
        if not isinstance(message, Message):
            raise TypeError(f"message must be a zorv.Message, not {type(message).__name__}")
        if not message.accepted:
            return False
        self._check_can_send(dev)
        record = dev._record
        result = self._port.answer(record.address, record.answers_address if owed else None, message)
        if isinstance(result, bool):
            return result
        code, errno = result
        log = _call.take()
        raise SendError(f"could not answer {message.action}", code, errno, log.lines)

    def send_due(self, device: Device) -> Optional[float]:
        """Sends the alive answer that *device* owes once it is due: for a
        program with an event loop of its own. Returns the seconds until
        the owed answer is due, or None when nothing is owed (any more);
        raises :class:`SendError` when the answer could not be sent."""
        record = _check_device(device)._record
        self._check_open()
        due_ms, code = self._port.send_due(record.address, record.answers_address)
        if code:
            log = _call.take()
            raise SendError("could not send the owed alive answer", code, 0, log.lines)
        return None if due_ms < 0 else due_ms / 1000

    def _reply_to(self, action: str, device: Device, target: Optional[str]) -> None:
        dev = _check_device(device)
        target_c = None if target is None else _convert.address(target, "target")
        self._check_can_send(dev)
        self._coded(action, self._port.reply(dev._record.address, action.encode(), target_c))

    def _coded(self, what: str, failed: Optional[tuple[int, int]]) -> None:
        if failed is not None:
            code, errno = failed
            log = _call.take()
            raise SendError(f"could not send {what}", code, errno, log.lines)
