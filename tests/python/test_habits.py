# SPDX-License-Identifier: MIT
"""The ways of receiving that Python programs expect: iteration that ends
when the bus is closed or stopped, a callback loop, discovery, and a
device that ends on SIGINT or SIGTERM with a goodbye and status 0 (the
one that the package's README leads with, run as it is written there)."""

from __future__ import annotations

import re
import signal
import subprocess
import threading
import time
from typing import Callable, Optional

import pytest

import zorv
from conftest import GROUP4, SOURCE_DIR, recv_until, run_python, send_raw


def in_thread(work: Callable[[], object]) -> threading.Thread:
    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    return thread


def ended(thread: threading.Thread, seconds: float = 5.0) -> bool:
    thread.join(seconds)
    return not thread.is_alive()


@pytest.mark.parametrize("end", ["close", "stop"])
def test_iteration_yields_what_comes_and_ends_on_close_or_stop(port: int, end: str) -> None:
    sender = zorv.Device("test.sender")
    bus = zorv.Bus.join(GROUP4, port)
    got: list[str] = []
    # A forged datagram on the way is left out of the iteration.
    send_raw(port, b'{"header": ')
    for i in range(3):
        bus.send(sender, "notify", f"n{i}")

    def iterate() -> None:
        for message in bus:
            got.append(str(message.action))

    thread = in_thread(iterate)
    deadline = time.monotonic() + 5
    while len(got) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert got == ["n0", "n1", "n2"]
    # The iteration waits for more until another thread ends it.
    assert thread.is_alive()
    getattr(bus, end)()
    assert ended(thread), f"{end}() did not end the iteration"
    if end == "stop":
        # The bus stays open: a stopped device still says goodbye.
        assert not bus.closed and bus.stopped
        bus.notify_goodbye(sender)
        assert recv_until(bus, lambda m: m.action == "alive").body == {"timeout": 0}
        assert list(bus.messages()) == [], "a stopped bus's iterations end at once"
    bus.close()


def test_messages_with_refused_yields_the_refusals_too(bus: zorv.Bus, port: int) -> None:
    send_raw(port, b"not json")
    bus.send(zorv.Device("test.sender"), "notify", "after")
    seen: list[zorv.Message] = []
    for message in bus.messages(refused=True):
        seen.append(message)
        if message.accepted:
            break
    assert [m.refusal for m in seen] == [zorv.Refusal.JSON, zorv.Refusal.NOTHING]
    assert seen[0].log, "a refusal carries the library's lines"


def test_loop_forever_calls_back_until_the_callback_stops_the_bus(bus: zorv.Bus) -> None:
    sender = zorv.Device("test.sender")
    for i in range(5):
        bus.send(sender, "notify", "tick", {"i": i})
    bodies: list[object] = []

    def on_message(b: zorv.Bus, message: zorv.Message) -> None:
        assert b is bus
        bodies.append(message.body)
        if len(bodies) == 5:
            b.stop()

    thread = in_thread(lambda: bus.loop_forever(on_message))
    assert ended(thread)
    assert bodies == [{"i": i} for i in range(5)]


def test_iteration_answering_sends_the_owed_alive_answer(bus: zorv.Bus, port: int) -> None:
    device = zorv.Device("sensor.temp")
    asker = zorv.Device("test.asker")
    answered = threading.Event()

    def run() -> None:
        for message in bus.messages(answering=device):
            bus.answer_standard(device, message)
            if message.source == device.addr and message.action == "alive":
                answered.set()
                bus.stop()

    thread = in_thread(run)
    with zorv.Bus.join(GROUP4, port) as other:
        other.send(asker, "request", "isAlive", {"spreadMs": 200})
        alive = recv_until(other, lambda m: m.source == device.addr, seconds=5)
    assert alive.action == "alive" and alive.body == {"timeout": 2 * device.alivemax}
    assert ended(thread) and answered.is_set()


def device_loop(bus: zorv.Bus, device: zorv.Device) -> threading.Thread:
    def run() -> None:
        for message in bus.messages(answering=device):
            bus.answer_standard(device, message)

    return in_thread(run)


def test_discover_finds_the_devices_with_their_descriptions(port: int) -> None:
    devices = [
        zorv.Device("sensor.temp", vendor_id="Acme", product_id="t1", version="1.0"),
        zorv.Device("lamp.dimmer", vendor_id="Lumen", url="http://lamp.example/"),
    ]
    buses = [zorv.Bus.join(GROUP4, port) for _ in devices]
    threads = [device_loop(b, d) for b, d in zip(buses, devices)]
    try:
        started = time.monotonic()
        found = zorv.discover(timeout=10, expect=2, group=GROUP4, port=port)
        took = time.monotonic() - started
        assert [f.address for f in found] == [devices[1].addr, devices[0].addr]
        assert took < 5, "discover returns once it has what it expects"
        by_address = {f.address: f for f in found}
        temp = by_address[devices[0].addr]
        assert temp.dev_type == "sensor.temp" and temp.sender is not None
        assert temp.expires >= int(time.time()) + devices[0].alivemax
        assert temp.description is not None
        assert (temp.description["vendorId"], temp.description["productId"]) == ("Acme", "t1")
        lamp = by_address[devices[1].addr]
        assert lamp.description is not None and lamp.description["url"] == devices[1].url
        # Asked for one type, only that type answers.
        with zorv.Bus.join(GROUP4, port) as asker:
            only = zorv.discover(timeout=10, expect=1, dev_types=["lamp.any"], bus=asker)
            assert [f.address for f in only] == [devices[1].addr]
            assert not asker.closed, "a bus that the caller gave stays open"
    finally:
        for b in buses:
            b.stop()
        assert all(ended(t) for t in threads)
        for b in buses:
            b.close()


def test_discover_takes_a_description_from_the_alive_answer(port: int) -> None:
    # A device that answers a query asking for descriptions with its own in
    # the alive answer, and never answers getDescription: discover needs
    # nothing more, and asks it nothing more.
    device = zorv.Device("sensor.temp")
    description = {"vendorId": "Acme", "productId": "t2", "version": "2.0"}
    asked: list[str] = []
    bus = zorv.Bus.join(GROUP4, port)

    def answer() -> None:
        for message in bus:
            if message.msg_type != "request" or message.source == device.addr:
                continue
            asked.append(str(message.action))
            body = message.body if isinstance(message.body, dict) else {}
            if message.action == "isAlive" and body.get("describe") is True:
                timeout = 2 * device.alivemax
                bus.send(device, "notify", "alive", {"timeout": timeout, "description": description})

    thread = in_thread(answer)
    try:
        found = zorv.discover(timeout=10, expect=1, group=GROUP4, port=port)
        assert [(f.address, f.description) for f in found] == [(device.addr, description)]
        assert asked == ["isAlive"], "no getDescription for a device that described itself"
    finally:
        bus.close()
        assert ended(thread)


def test_discover_on_a_quiet_bus_returns_nothing_after_its_timeout(port: int) -> None:
    started = time.monotonic()
    assert zorv.discover(timeout=0.3, group=GROUP4, port=port) == []
    assert time.monotonic() - started >= 0.3


def readme_device() -> str:
    """The first Python block of the package's README."""
    text = (SOURCE_DIR / "python" / "README.md").read_text(encoding="utf-8")
    found = re.search(r"```python\n(.*?)```", text, re.DOTALL)
    assert found is not None, "the README has a Python block"
    return found.group(1)


def test_the_readme_leads_with_a_device_of_a_dozen_lines() -> None:
    text = (SOURCE_DIR / "python" / "README.md").read_text(encoding="utf-8")
    assert text.index("```python") < text.index("\n## "), "the device comes first"
    lines = [line for line in readme_device().splitlines() if line.strip()]
    assert 8 <= len(lines) <= 14, lines


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_the_readme_device_answers_and_ends_on_a_signal_with_a_goodbye(signum: int) -> None:
    # The README's device joins the default group and port: on this
    # private bus, no other test uses them.
    with zorv.Bus.join(zorv.DEFAULT_GROUP, zorv.DEFAULT_PORT) as bus:
        child = run_python(
            ["-c", readme_device()],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            hello = recv_until(bus, lambda m: m.accepted and m.action == "alive", seconds=10)
            address: Optional[str] = hello.source
            assert address is not None and hello.body == {"timeout": 60}
            bus.send(
                zorv.Device("test.asker"), "request", "getDescription", targets=[address]
            )
            reply = recv_until(bus, lambda m: m.action == "getDescription" and m.source == address)
            assert reply.msg_type == "reply"
            child.send_signal(signum)
            goodbye = recv_until(bus, lambda m: m.action == "alive" and m.source == address)
            assert goodbye.body == {"timeout": 0}
            out, err = child.communicate(timeout=10)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        assert child.returncode == 0, err
        assert "Traceback" not in err, err


def sigint_as_at_a_terminal() -> None:
    """In the child before it runs Python: SIGINT at its default, as a
    program started from a terminal has it. Python makes Ctrl-C a
    KeyboardInterrupt only when SIGINT is not ignored at its start, and a
    suite started where it is ignored (a background job of a shell without
    job control, as some runners start it) would hand that on."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_interrupts_a_recv_that_waits_without_end() -> None:
    program = (
        "import zorv\n"
        "bus = zorv.Bus.join(zorv.DEFAULT_GROUP, zorv.DEFAULT_PORT)\n"
        "print('waiting', flush=True)\n"
        "bus.recv()\n"
    )
    child = run_python(
        ["-c", program],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=sigint_as_at_a_terminal,
    )
    try:
        assert child.stdout is not None and child.stdout.readline() == "waiting\n"
        # The signal may come before the wait begins: either way it ends it.
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert "KeyboardInterrupt" in err, err
    assert child.returncode != 0
