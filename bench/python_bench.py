# SPDX-License-Identifier: MIT
"""The Python package beside the C library, in one run, in one process.

For each case the same signed message goes round the bus both ways:
through the package (a Python body sent with Bus.send, received with
Bus.recv and read back as Python values) and through the library's view
path called from C in this very process (python_bench_c.c: the body text
sent with Zorv_send_text and read with Zorv_read_view), each on a bus of
its own. The two are run in turns, several rounds, so that their ratio
holds on a busy machine; the table at the end has the median of each and
the ratio, Python / C, beside its goal.

Opens bus sockets, so it runs only inside the private-bus namespace:
  scripts/private-bus python3 bench/python_bench.py build/bench/libzorv_python_bench_c.so
(``make bench-python`` does that.)
"""

from __future__ import annotations

import argparse
import ctypes
import json
import statistics
import sys
import time
from typing import Any, Callable

import zorv

GROUP = "239.255.42.18"  # only ever on the private bus
PORT = 7441
C_PORT = 7442
TARGET = "00000000-0000-4000-8000-0000000000aa"
KIB = 1024
BATCH = 32  # datagrams queued for one turn of the receive rate
PASS_PHRASE = "benchmark pass phrase"


def compact(value: Any) -> int:
    return len(json.dumps(value, separators=(",", ":")))


def readings(size: int) -> dict[str, Any]:
    """Sensor readings padded to size bytes of compact JSON, as zorv_bench's."""
    items: list[dict[str, Any]] = []
    body: dict[str, Any] = {"readings": items, "pad": ""}
    length = compact(body)
    i = 0
    while True:
        r = {"id": i, "name": f"probe-{i}", "value": 21.25 + i % 7, "ok": i % 3 != 0}
        added = compact(r) + (1 if items else 0)
        if length + added > size:
            break
        items.append(r)
        length += added
        i += 1
    body["pad"] = "x" * (size - length)
    return body


def prose(size: int) -> dict[str, Any]:
    """One string of prose, size bytes of compact JSON, as zorv_bench's."""
    words = "the quick brown fox jumps over the lazy dog 0123456789 "
    n = size - compact({"text": ""})
    text = (words * (n // len(words) + 1))[:n]
    return {"text": text}


# (name, body, goal); the receive rate reads the small body.
SMALL = {"timeout": 120}
CASES = [
    ("round trip, small", SMALL, 1.5),
    ("round trip, 60 KiB string", prose(60 * KIB), 1.3),
    ("round trip, 60 KiB readings", readings(60 * KIB), 1.3),
    ("receive rate, small", None, 1.5),
]


def per_op(run: Callable[[int], float], least: float) -> float:
    """Seconds per operation of run(n), with n grown until a run takes at
    least *least* seconds."""
    n = 16
    while True:
        took = run(n)
        if took >= least or n >= 1 << 22:
            return took / n
        n = max(n * 2, int(n * least / max(took, 1e-6)))


class Python:
    def __init__(self, key: bytes) -> None:
        self.bus = zorv.Bus.join(GROUP, PORT, keys=[key])
        self.device = zorv.Device(
            addr=zorv.new_address(), dev_type="bench.python", send_cipher=zorv.Cipher.HMAC_SHA256
        )

    def round_trip(self, body: Any) -> Callable[[int], float]:
        bus, device = self.bus, self.device

        def run(n: int) -> float:
            start = time.perf_counter()
            for _ in range(n):
                bus.send(device, "notify", "alive", body, [TARGET])
                m = bus.recv()
                assert m is not None and m.accepted, m
                m.body  # read back as Python values
            return time.perf_counter() - start

        return run

    def receive_rate(self) -> Callable[[int], float]:
        bus, device = self.bus, self.device

        def run(n: int) -> float:
            took = 0.0
            for _ in range(max(1, n // BATCH)):
                for _ in range(BATCH):
                    bus.send(device, "notify", "alive", SMALL, [TARGET])
                start = time.perf_counter()
                for _ in range(BATCH):
                    m = bus.recv()
                    assert m is not None and m.accepted, m
                took += time.perf_counter() - start
            return took * n / (max(1, n // BATCH) * BATCH)

        return run


class C:
    """The library's view path called from C, in this process."""

    def __init__(self, helper: str, key: bytes) -> None:
        lib = ctypes.CDLL(helper)
        lib.bench_open.restype = ctypes.c_void_p
        lib.bench_open.argtypes = [ctypes.c_char_p] * 4
        lib.bench_close.argtypes = [ctypes.c_void_p]
        lib.bench_round_trip.restype = ctypes.c_double
        lib.bench_round_trip.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_long
        ]
        lib.bench_receive.restype = ctypes.c_double
        lib.bench_receive.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_long,
            ctypes.c_long,
        ]
        self.lib = lib
        addr = zorv.new_address().encode()
        self.bus = lib.bench_open(GROUP.encode(), str(C_PORT).encode(), key, addr)
        if not self.bus:
            raise SystemExit("python_bench: the C side cannot join its bus")

    def round_trip(self, body: Any) -> Callable[[int], float]:
        text = json.dumps(body, separators=(",", ":")).encode()

        def run(n: int) -> float:
            took: float = self.lib.bench_round_trip(self.bus, text, len(text), TARGET.encode(), n)
            assert took >= 0, "a C round trip failed"
            return took

        return run

    def receive_rate(self) -> Callable[[int], float]:
        text = json.dumps(SMALL, separators=(",", ":")).encode()

        def run(n: int) -> float:
            batches = max(1, n // BATCH)
            took: float = self.lib.bench_receive(
                self.bus, text, len(text), TARGET.encode(), batches * BATCH, BATCH
            )
            assert took >= 0, "a C read failed"
            return took * n / (batches * BATCH)

        return run

    def close(self) -> None:
        self.lib.bench_close(self.bus)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("helper", help="the C side, libzorv_python_bench_c.so")
    parser.add_argument("--rounds", type=int, default=5, help="turns of each side (default 5)")
    parser.add_argument("--json", help="write the figures here as well")
    args = parser.parse_args()

    key = zorv.derive_key(PASS_PHRASE)
    py = Python(key)
    c = C(args.helper, key)
    sides: dict[str, dict[str, Callable[[int], float]]] = {"python": {}, "c": {}}
    for name, body, _ in CASES:
        for side, runner in (("python", py), ("c", c)):
            sides[side][name] = (
                runner.receive_rate() if body is None else runner.round_trip(body)
            )
    times: dict[str, dict[str, list[float]]] = {
        side: {name: [] for name, _, _ in CASES} for side in sides
    }
    for _ in range(args.rounds):
        for name, _, _ in CASES:
            for side in ("c", "python"):
                times[side][name].append(per_op(sides[side][name], 0.3))

    rows = []
    print(f"zorv {zorv.version()}, backend {zorv.backend}, Python {sys.version.split()[0]}")
    print(f"{'case':<30}{'C µs':>10}{'Python µs':>12}{'Python / C':>12}{'goal':>8}")
    for name, body, goal in CASES:
        c_s = statistics.median(times["c"][name])
        py_s = statistics.median(times["python"][name])
        ratio = py_s / c_s
        spread = [p / q for p, q in zip(times["python"][name], times["c"][name])]
        rows.append(
            {
                "case": name,
                "c_us": c_s * 1e6,
                "python_us": py_s * 1e6,
                "ratio": ratio,
                "ratio_low": min(spread),
                "ratio_high": max(spread),
            }
        )
        mark = "" if ratio <= goal else "  (over)"
        print(f"{name:<30}{c_s * 1e6:>10.2f}{py_s * 1e6:>12.2f}{ratio:>12.2f}{goal:>8.1f}{mark}")
        print(f"{'':<30}{'rounds: ' + ', '.join(f'{r:.2f}' for r in spread):>42}")
        if body is None:
            print(f"{'':<30}{1 / c_s:>10.0f}{1 / py_s:>12.0f}  messages per second")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    py.bus.close()
    c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
