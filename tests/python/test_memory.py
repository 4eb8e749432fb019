# SPDX-License-Identifier: MIT
"""Received messages are released with their Message: many received and
dropped, accepted and refused, and the memory stays flat, on the Python
heap (tracemalloc, which sees the compiled module's copies of the
datagrams) and in the process (resident set)."""

from __future__ import annotations

import gc
import tracemalloc

import zorv
from conftest import send_raw

BATCH = 40
ROUNDS = 500  # 20,000 datagrams


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def traffic(bus: zorv.Bus, port: int, device: zorv.Device, rounds: int) -> int:
    """Sends and receives rounds * BATCH datagrams, a quarter of them refused,
    some of the messages kept a while in reference cycles; returns how
    many came."""
    received = 0
    body = {"values": list(range(20)), "text": "x" * 200}
    for r in range(rounds):
        for i in range(BATCH):
            if i % 4 == 3:
                send_raw(port, b"{not json")
            else:
                bus.send(device, "notify", "measure", body)
        for _ in range(BATCH):
            m = bus.recv(timeout=2)
            assert m is not None, f"round {r}: a datagram did not come"
            assert m.accepted == (m.body is not None)
            if received % 50 == 0:
                cycle: list[object] = [m]
                cycle.append(cycle)
            received += 1
    return received


def test_dropped_messages_leave_memory_flat(bus: zorv.Bus, port: int) -> None:
    device = zorv.Device("test.memory")
    traffic(bus, port, device, 50)  # warm-up: caches, allocator arenas
    gc.collect()
    tracemalloc.start()
    try:
        heap_before, _ = tracemalloc.get_traced_memory()
        rss_before = rss_kib()
        received = traffic(bus, port, device, ROUNDS)
        gc.collect()
        heap_after, _ = tracemalloc.get_traced_memory()
        rss_after = rss_kib()
    finally:
        tracemalloc.stop()
    assert received == ROUNDS * BATCH
    # A message's copy of its datagram, with its str fields, costs hundreds
    # of bytes, so a leak of one per message would show as megabytes.
    assert heap_after - heap_before < 64 * 1024, (heap_before, heap_after)
    assert rss_after - rss_before < 4 * 1024, (rss_before, rss_after)


def test_release_is_immediate_and_safe_to_repeat(bus: zorv.Bus) -> None:
    device = zorv.Device("test.memory")
    bus.send(device, "notify", "x", {"a": 1})
    m = bus.recv(timeout=2)
    assert m is not None and not m.released
    m.release()
    m.release()
    assert m.released and m.body == {"a": 1}
