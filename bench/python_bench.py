# SPDX-License-Identifier: MIT
"""The Python package beside the C library, in one run on one private bus.

For each case the same message goes round the bus both ways: through the
package (a Python body sent, received and read back as Python values) and
through the library's own benchmark (zorv_bench, the same body as a json-c
value). The two are run in turns, several rounds, so that their ratio holds
on a busy machine; the table at the end has the median of each and the
ratio, Python / C, beside its goal.

Opens bus sockets, so it runs only inside the private-bus namespace:
  scripts/private-bus python3 bench/python_bench.py build/bench/zorv_bench
(``make bench-python`` does that.)
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable

import zorv

GROUP = "239.255.42.18"  # only ever on the private bus
PORT = 7441
TARGET = "00000000-0000-4000-8000-0000000000aa"
KIB = 1024
BATCH = 32  # datagrams queued for one turn of the receive rate, as zorv_bench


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


# (name, zorv_bench case, body or None for the receive rate, goal)
CASES = [
    ("round trip, small", "lib/roundtrip/signed/small", {"timeout": 120}, 3.0),
    ("round trip, 60 KiB string", "lib/roundtrip/signed/string/60K", prose(60 * KIB), 2.0),
    ("round trip, 60 KiB floats", "lib/roundtrip/signed/readings/60K", readings(60 * KIB), 2.0),
    # The receive rate of a queue of 32, the depth that zorv_bench's name
    # carries since it also measures deeper ones.
    ("receive rate, small", "lib/capacity/(q32/)?signed/small", None, 3.0),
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
    def __init__(self) -> None:
        self.bus = zorv.Bus.join(GROUP, PORT, keys=[zorv.derive_key("benchmark pass phrase")])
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
        body = {"timeout": 120}

        def run(n: int) -> float:
            took = 0.0
            for _ in range(max(1, n // BATCH)):
                for _ in range(BATCH):
                    bus.send(device, "notify", "alive", body, [TARGET])
                start = time.perf_counter()
                for _ in range(BATCH):
                    m = bus.recv()
                    assert m is not None and m.accepted, m
                took += time.perf_counter() - start
            return took * n / (max(1, n // BATCH) * BATCH)

        return run


def c_figures(bench: str, cases: list[str]) -> dict[str, float]:
    """Seconds per operation of each zorv_bench case (median of its runs).
    A case is a pattern of the start of the benchmark's name."""
    pattern = "^(" + "|".join(cases) + ")/"
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "c.json")
        subprocess.run(
            [
                bench,
                f"--benchmark_filter={pattern}",
                "--benchmark_repetitions=1",
                "--benchmark_min_time=0.3",
                f"--benchmark_out={out}",
                "--benchmark_out_format=json",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        with open(out) as f:
            report = json.load(f)
    by_name: dict[str, list[float]] = {}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        seconds = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        if "batch" in b:
            seconds /= b["batch"]  # one iteration reads a whole batch
        by_name.setdefault(b["run_name"], []).append(seconds)
    found: dict[str, float] = {}
    for case in cases:
        names = sorted(n for n in by_name if re.match(case + "/", n))
        if not names:
            raise SystemExit(f"python_bench: zorv_bench has no case {case}")
        found[case] = statistics.median(by_name[names[0]])
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("zorv_bench", help="the library's benchmark binary")
    parser.add_argument("--rounds", type=int, default=5, help="turns of each side (default 5)")
    parser.add_argument("--json", help="write the figures here as well")
    args = parser.parse_args()

    py = Python()
    runs = {
        name: (py.round_trip(body) if body is not None else py.receive_rate())
        for name, _, body, _ in CASES
    }
    c_times: dict[str, list[float]] = {name: [] for name, _, _, _ in CASES}
    py_times: dict[str, list[float]] = {name: [] for name, _, _, _ in CASES}
    for _ in range(args.rounds):
        c = c_figures(args.zorv_bench, [case for _, case, _, _ in CASES])
        for name, case, _, _ in CASES:
            c_times[name].append(c[case])
            py_times[name].append(per_op(runs[name], 0.3))

    rows = []
    print(f"{'case':<28}{'C µs':>10}{'Python µs':>12}{'Python / C':>12}{'goal':>8}")
    for name, _, body, goal in CASES:
        c_s = statistics.median(c_times[name])
        py_s = statistics.median(py_times[name])
        ratio = py_s / c_s
        rows.append({"case": name, "c_us": c_s * 1e6, "python_us": py_s * 1e6, "ratio": ratio})
        mark = "" if ratio <= goal else "  (over)"
        print(f"{name:<28}{c_s * 1e6:>10.2f}{py_s * 1e6:>12.2f}{ratio:>12.2f}{goal:>8.1f}{mark}")
        if body is None:
            print(
                f"{'':<28}{1 / c_s:>10.0f}{1 / py_s:>12.0f}  messages per second"
            )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    py.bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
