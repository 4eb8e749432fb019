# SPDX-License-Identifier: MIT
"""Bad arguments: each gives a clear Python exception and never reaches the
library, which would crash or silently truncate on them."""

from __future__ import annotations

import dataclasses
import errno as errno_module
import gc
import os
import subprocess
import sys
from typing import Any, Callable

import pytest

import zorv
from conftest import GROUP4, python_env

GOOD = zorv.Device("test.good")
ADDR = zorv.new_address()


def wrong(value: Any) -> Any:
    """*value*, hidden from the type checker: the cases pass wrong types."""
    return value


def nested(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth):
        value = [value]
    return value


def device(**change: Any) -> Callable[[zorv.Bus], object]:
    fields: dict[str, Any] = {"dev_type": "test.good", **change}
    return lambda bus: zorv.Device(**fields)


def join(*args: Any, **kwargs: Any) -> Callable[[zorv.Bus], object]:
    return lambda bus: zorv.Bus.join(*args, **kwargs)


def recv(timeout: Any) -> Callable[[zorv.Bus], object]:
    return lambda bus: bus.recv(timeout=timeout)


def send(*args: Any, **kwargs: Any) -> Callable[[zorv.Bus], object]:
    return lambda bus: bus.send(*args, **kwargs)


CASES: list[tuple[str, Callable[[zorv.Bus], object], type[Exception], str]] = [
    ("addr-too-short", device(addr="abc"), ValueError, "36 bytes"),
    ("addr-not-str", device(addr=b"x" * 36), TypeError, "addr must be a str"),
    ("addr-with-nul", device(addr="\0" * 36), ValueError, "NUL"),
    ("dev-type-none", device(dev_type=None), TypeError, "dev_type must be a str"),
    ("dev-type-empty", device(dev_type=""), ValueError, "dev_type must not be empty"),
    ("alivemax-negative", device(alivemax=-1), ValueError, "alivemax must be between"),
    ("alivemax-too-big", device(alivemax=2**32), ValueError, "alivemax must be between"),
    ("alivemax-float", device(alivemax=1.5), TypeError, "alivemax must be an int"),
    ("alivemax-bool", device(alivemax=True), TypeError, "alivemax must be an int"),
    ("vendor-not-str", device(vendor_id=5), TypeError, "vendor_id must be a str"),
    ("methods-a-str", device(unsupported_methods="reboot"), TypeError, "sequence of str"),
    (
        "methods-entry",
        device(unsupported_methods=["ok", None]),
        TypeError,
        "an entry of unsupported_methods",
    ),
    (
        "send-cipher-two",
        device(send_cipher=zorv.Cipher.NONE | zorv.Cipher.HMAC_SHA256),
        ValueError,
        "exactly one cipher",
    ),
    ("send-cipher-zero", device(send_cipher=0), ValueError, "exactly one cipher"),
    ("enabled-unknown", device(enabled_ciphers=8), ValueError, "unknown cipher"),
    ("age-too-big", device(timestamp_age=2**63), ValueError, "timestamp_age must be between"),
    ("group-none", join(None, 7477), TypeError, "group must be a str"),
    ("group-nul", join("239.1.1.1\0x", 7477), ValueError, "NUL"),
    ("port-too-big", join(GROUP4, 70000), ValueError, "port must be between"),
    ("port-float", join(GROUP4, 7477.0), TypeError, "port must be an int or a str"),
    ("hops-too-big", join(GROUP4, 7477, hops=256), ValueError, "hops must be between"),
    ("hops-str", join(GROUP4, 7477, hops="1"), TypeError, "hops must be an int"),
    ("loop-int", join(GROUP4, 7477, loop=1), TypeError, "loop must be a bool"),
    ("interface-int", join(GROUP4, 7477, interface=0), TypeError, "interface must be a str"),
    ("key-short", join(GROUP4, 7477, keys=[b"short"]), ValueError, "a key is 32 bytes"),
    ("key-str", join(GROUP4, 7477, keys=["x" * 32]), TypeError, "a key must be bytes"),
    ("keys-one-bytes", join(GROUP4, 7477, keys=b"x" * 32), TypeError, "sequence of keys"),
    (
        "unknown-service",
        join(GROUP4, "no-such-service"),
        zorv.JoinError,
        "the group or port cannot be resolved",
    ),
    (
        "unknown-interface",
        join(GROUP4, 7477, interface="nosuch0"),
        zorv.JoinError,
        "no network interface has that name",
    ),
    ("unicast-group", join("10.1.2.3", 7477), zorv.JoinError, "not a multicast group"),
    (
        "link-local-group-without-interface",
        join("ff02::7477", 7477),
        zorv.JoinError,
        "a link-local group needs an interface",
    ),
    ("timeout-negative", recv(-1), ValueError, "timeout must be at least 0"),
    ("timeout-nan", recv(float("nan")), ValueError, "timeout must be at least 0"),
    ("timeout-str", recv("1"), TypeError, "timeout must be a number"),
    ("send-device-none", send(None, "notify", "x"), TypeError, "device must be a zorv.Device"),
    ("send-type-bytes", send(GOOD, b"notify", "x"), TypeError, "msg_type must be a str"),
    ("send-action-nul", send(GOOD, "notify", "x\0y"), ValueError, "NUL"),
    (
        "send-targets-a-str",
        send(GOOD, "notify", "x", targets=ADDR),
        TypeError,
        "sequence of addresses",
    ),
    ("send-target-short", send(GOOD, "notify", "x", targets=["abc"]), ValueError, "36 bytes"),
    ("send-body-set", send(GOOD, "notify", "x", {1, 2}), TypeError, "the body is not JSON"),
    (
        "send-body-nan",
        send(GOOD, "notify", "x", {"v": float("nan")}),
        ValueError,
        "the body is not JSON",
    ),
    ("send-body-huge-int", send(GOOD, "notify", "x", {"v": 2**64}), ValueError, "64-bit"),
    (
        "send-body-too-deep",
        send(GOOD, "notify", "x", nested(40)),
        ValueError,
        "the library does not take the body",
    ),
    (
        "signed-without-key",
        send(dataclasses.replace(GOOD, send_cipher=zorv.Cipher.HMAC_SHA256), "notify", "x"),
        zorv.SendError,
        "no key",
    ),
    (
        "reply-target-short",
        lambda bus: bus.reply_get_description(GOOD, "abc"),
        ValueError,
        "36 bytes",
    ),
    (
        "reply-standard-not-message",
        lambda bus: bus.reply_standard(GOOD, wrong({"header": {}})),
        TypeError,
        "message must be a zorv.Message",
    ),
    ("accepts-not-message", lambda bus: GOOD.accepts(wrong("msg")), TypeError, "zorv.Message"),
    (
        "guard-not-message",
        lambda bus: zorv.ReplayGuard().check(GOOD, wrong(None)),
        TypeError,
        "message must be a zorv.Message",
    ),
    (
        "derive-key-bytes",
        lambda bus: zorv.derive_key(wrong(b"x")),
        TypeError,
        "passphrase must be a str",
    ),
    (
        "refusal-text-str",
        lambda bus: zorv.refusal_text(wrong("8")),
        TypeError,
        "code must be an int",
    ),
    ("message-made-by-hand", lambda bus: zorv.Message(), TypeError, "Bus.recv"),
    ("bus-made-by-hand", lambda bus: zorv.Bus(), TypeError, "Bus.join"),
]


@pytest.mark.parametrize("call, error, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_argument_raises(
    bus: zorv.Bus, call: Callable[[zorv.Bus], object], error: type[Exception], text: str
) -> None:
    with pytest.raises(error, match=text.replace("(", r"\(")) as caught:
        call(bus)
    if isinstance(caught.value, zorv.ZorvError):
        assert caught.value.code != zorv.ErrorCode.OK
        assert caught.value.code.text in str(caught.value)
    # The bus is still usable after the error.
    bus.send(GOOD, "notify", "after")
    assert bus.recv(timeout=2) is not None


def test_a_timeout_beyond_what_poll_takes_still_receives(bus: zorv.Bus) -> None:
    bus.send(GOOD, "notify", "x")
    bus.send(GOOD, "notify", "x")
    assert bus.recv(timeout=1e300) is not None and bus.recv(timeout=float("inf")) is not None


@pytest.mark.parametrize(
    "group, interface, code, errno, log",
    [
        ("10.1.2.3", None, zorv.ErrorCode.NOT_MULTICAST, 0, ("not a multicast group",)),
        (
            "ff02::7477",
            None,
            zorv.ErrorCode.NEEDS_INTERFACE,
            0,
            ("a link-local group needs an interface",),
        ),
        (
            GROUP4,
            "nosuch0",
            zorv.ErrorCode.UNKNOWN_INTERFACE,
            errno_module.ENODEV,
            ("Unknown interface nosuch0: No such device",),
        ),
    ],
    ids=["unicast", "link-local", "unknown-interface"],
)
def test_join_error_carries_the_code_and_the_library_log_line(
    group: str, interface: str | None, code: zorv.ErrorCode, errno: int, log: tuple[str, ...]
) -> None:
    with pytest.raises(zorv.JoinError) as caught:
        zorv.Bus.join(group, 7477, interface=interface)
    assert caught.value.code == code and caught.value.code.name == code.name
    assert caught.value.errno == errno
    assert caught.value.log == log
    where = f" on {interface}" if interface else ""
    reason = code.text + (": " + os.strerror(errno) if errno else "")
    assert str(caught.value) == f"cannot join the bus {group} port 7477{where}: {reason}"


def test_send_error_carries_the_code_and_the_library_log_line(bus: zorv.Bus) -> None:
    # More than one datagram holds: the system refuses it, the library logs why.
    with pytest.raises(zorv.SendError) as caught:
        bus.send(GOOD, "notify", "big", {"blob": "x" * 70000})
    assert caught.value.code == zorv.ErrorCode.TOO_LARGE
    assert caught.value.errno == errno_module.EMSGSIZE
    assert caught.value.log == ("Error while sending message: Message too long",)
    assert str(caught.value) == (
        "could not send notify/big: message too large for one datagram: Message too long"
    )


def test_error_codes_are_the_librarys() -> None:
    for code in zorv.ErrorCode:
        name = zorv._native.lib.Zorv_err_name(int(code))
        assert name is not None and name.decode() == code.name
        assert code.text == zorv._native.lib.Zorv_strerror(int(code)).decode()
    beyond = max(zorv.ErrorCode) + 1
    assert zorv._native.lib.Zorv_err_name(beyond) is None, "a code that the package lacks"
    assert zorv.ErrorCode(beyond).name == f"UNKNOWN_{beyond}"
    assert zorv.ErrorCode(beyond).text == "unknown error"


def test_a_closed_bus_refuses_every_operation(port: int) -> None:
    bus = zorv.Bus.join(GROUP4, port)
    fd = bus.fileno()
    bus.close()
    bus.close()
    assert bus.closed and "closed" in repr(bus)
    calls: list[Callable[[], object]] = [
        lambda: bus.recv(timeout=0),
        lambda: bus.send(GOOD, "notify", "x"),
        lambda: bus.notify_alive(GOOD),
        bus.fileno,
    ]
    for call in calls:
        with pytest.raises(ValueError, match="closed bus"):
            call()
    import os

    with pytest.raises(OSError):
        os.fstat(fd)


def test_a_dropped_bus_closes_its_socket(port: int) -> None:
    import os

    bus = zorv.Bus.join(GROUP4, port)
    fd = bus.fileno()
    del bus
    gc.collect()
    with pytest.raises(OSError):
        os.fstat(fd)


def test_a_released_message_refuses_what_needs_the_library(bus: zorv.Bus) -> None:
    bus.send(GOOD, "request", "isAlive", {"devTypes": ["test.any"]})
    received = bus.recv(timeout=2)
    assert received is not None and received.accepted
    m: zorv.Message = received
    with m:
        assert m.dev_type_matches("test.good")
    assert m.released and m.body == {"devTypes": ["test.any"]}
    m.release()
    calls: list[Callable[[], object]] = [
        m.alive_timeout,
        lambda: m.dev_type_matches("test.good"),
        lambda: GOOD.accepts(m),
        lambda: bus.reply_standard(GOOD, m),
        lambda: zorv.ReplayGuard().check(GOOD, m),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="released"):
            call()


@pytest.mark.parametrize(
    "library, text",
    [
        ("/nonexistent/libzorv.so.0", "cannot load libzorv"),
        ("libjson-c.so.5", "is not libzorv 0.4 or later"),
    ],
    ids=["missing", "not-libzorv-0.4"],
)
def test_a_library_that_does_not_serve_is_a_clear_import_error(library: str, text: str) -> None:
    env = python_env()
    env["ZORV_LIBRARY"] = library
    done = subprocess.run(
        [sys.executable, "-c", "import zorv"], env=env, capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 1
    assert "ImportError: zorv: " in done.stderr and text in done.stderr, done.stderr
