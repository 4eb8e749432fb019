# SPDX-License-Identifier: MIT
"""Fixtures of the Python package's tests.

The tests open bus sockets, so they run only inside the private network
namespace of scripts/private-bus (CTest starts them there); anywhere else
they stop at once with a usage error, never touching the machine's network.
"""

from __future__ import annotations

import itertools
import os
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import pytest

import zorv

SOURCE_DIR = Path(__file__).resolve().parents[2]
GROUP4 = "239.255.77.77"
GROUP6 = "ff15::77"

_ports = itertools.count(17000 + 100 * (os.getpid() % 200))


def pytest_configure(config: pytest.Config) -> None:
    inside = os.environ.get("ZORV_PRIVATE_NETNS")
    if not inside or inside != os.readlink("/proc/self/ns/net"):
        raise pytest.UsageError(
            "these tests open bus sockets: run them inside scripts/private-bus, as CTest does"
        )


@pytest.fixture
def port() -> int:
    """A port of the bus that no other test of the run uses."""
    return next(_ports)


@pytest.fixture
def bus(port: int) -> Iterator[zorv.Bus]:
    """An unsigned IPv4 bus."""
    with zorv.Bus.join(GROUP4, port) as b:
        yield b


def tool_path() -> str:
    """The zorv tool of the build."""
    path = os.environ.get("ZORV_TOOL")
    if not path:
        pytest.fail("ZORV_TOOL must name the zorv tool of the build")
    return path


def wait_for(check: Callable[[], bool], seconds: float, what: str) -> None:
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(f"waited {seconds} s for {what}")
        time.sleep(0.05)


def recv_until(
    bus: zorv.Bus, match: Callable[[zorv.Message], bool], seconds: float = 3.0
) -> zorv.Message:
    """The first message on *bus* that *match* takes, within *seconds*."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        message: Optional[zorv.Message] = bus.recv(timeout=max(0.0, left))
        if message is None:
            pytest.fail(f"nothing matching came within {seconds} s")
        if match(message):
            return message


def send_raw(port: int, payload: bytes, group: str = GROUP4) -> None:
    """Puts one datagram on the bus, as another program would."""
    family = socket.AF_INET6 if ":" in group else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.sendto(payload, (group, port))


def python_env() -> dict[str, str]:
    """The environment of a child Python that imports this package: the
    package that this one imported, with its compiled module."""
    env = dict(os.environ)
    package_dir = str(Path(zorv.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_dir, env.get("PYTHONPATH")]))
    return env


def run_python(args: list[str], **kwargs: Any) -> "subprocess.Popen[str]":
    """Starts a child Python on *args*, with text pipes as *kwargs* ask."""
    child: "subprocess.Popen[str]" = subprocess.Popen(
        [sys.executable, *args], env=python_env(), text=True, **kwargs
    )
    return child
