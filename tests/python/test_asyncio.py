# SPDX-License-Identifier: MIT
"""The bus on asyncio: arecv and aiter wait with the socket in the event
loop, with no thread of their own, end when the bus is closed or stopped,
and send the alive answer that a device owes."""

from __future__ import annotations

import asyncio
import threading
import time
from typing import Any, Awaitable, Callable

import pytest

import zorv
from conftest import GROUP4, recv_until, send_raw


def run(main: Callable[[], Awaitable[Any]]) -> Any:
    """Runs *main* on a new loop, with a deadline, and checks that the
    package started no thread meanwhile."""
    threads = threading.active_count()

    async def bounded() -> Any:
        return await asyncio.wait_for(main(), 10)

    result = asyncio.run(bounded())
    assert threading.active_count() == threads, "the package started a thread"
    return result


def test_arecv_waits_in_the_loop_while_other_tasks_run(bus: zorv.Bus) -> None:
    sender = zorv.Device("test.sender")
    ticks: list[float] = []

    async def ticker() -> None:
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    async def main() -> zorv.Message | None:
        task = asyncio.create_task(ticker())
        asyncio.get_running_loop().call_later(0.2, bus.send, sender, "notify", "late", [1])
        message = await bus.arecv()
        task.cancel()
        return message

    message = run(main)
    assert message is not None and message.action == "late" and message.body == [1]
    assert len(ticks) >= 5, "the loop ran other tasks during the wait"


def test_arecv_times_out_with_none_and_returns_a_refusal(bus: zorv.Bus, port: int) -> None:
    async def main() -> tuple[zorv.Message | None, zorv.Message | None]:
        started = time.monotonic()
        nothing = await bus.arecv(timeout=0.2)
        assert time.monotonic() - started >= 0.2
        send_raw(port, b"[")
        return nothing, await bus.arecv(timeout=5)

    nothing, refused = run(main)
    assert nothing is None
    assert refused is not None and refused.refusal == zorv.Refusal.JSON and refused.log


@pytest.mark.parametrize("end", ["close", "stop"])
def test_aiter_yields_the_accepted_messages_until_close_or_stop(
    bus: zorv.Bus, port: int, end: str
) -> None:
    sender = zorv.Device("test.sender")

    async def main() -> list[object]:
        loop = asyncio.get_running_loop()
        got: list[object] = []
        send_raw(port, b"forged")
        for i in range(40):
            bus.send(sender, "notify", "n", {"i": i})
        async for message in bus.aiter():
            got.append(message.body)
            if len(got) == 40:
                # Nothing more comes: the iteration waits until ended.
                loop.call_later(0.1, getattr(bus, end))
        return got

    assert run(main) == [{"i": i} for i in range(40)]
    assert bus.closed == (end == "close")


def test_aiter_answering_sends_the_owed_alive_answer(bus: zorv.Bus, port: int) -> None:
    device = zorv.Device("sensor.temp")

    async def main() -> None:
        async for message in bus.aiter(answering=device):
            bus.answer_standard(device, message)
            if message.source == device.addr and message.action == "alive":
                bus.stop()

    with zorv.Bus.join(GROUP4, port) as other:
        other.send(zorv.Device("test.asker"), "request", "isAlive", {"spreadMs": 300})
        run(main)
        alive = recv_until(other, lambda m: m.source == device.addr)
    assert alive.action == "alive"


def test_close_from_another_thread_ends_a_waiting_arecv(bus: zorv.Bus) -> None:
    async def main() -> zorv.Message | None:
        closer = threading.Timer(0.2, bus.close)
        closer.start()
        try:
            return await bus.arecv()
        finally:
            closer.join()

    threads = threading.active_count()
    assert asyncio.run(asyncio.wait_for(main(), 10)) is None
    assert threading.active_count() == threads
    assert bus.closed
