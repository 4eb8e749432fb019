# SPDX-License-Identifier: MIT
"""The library's log lines reach the package through the library's logger
callback: each failure gets the lines of its own call, on its own thread,
with no lock around the calls, and every line also goes to the ``zorv``
logger."""

from __future__ import annotations

import logging
import threading

import pytest

import zorv
from conftest import GROUP4, recv_until, send_raw


def test_the_lines_go_to_the_zorv_logger(caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.DEBUG, logger="zorv"):
        with pytest.raises(zorv.JoinError):
            zorv.Bus.join("10.1.2.3", 7477)
    assert [r.getMessage() for r in caplog.records if r.name == "zorv"] == [
        "not a multicast group"
    ]


def test_each_thread_gets_the_lines_of_its_own_failures(port: int) -> None:
    # Two kinds of failure, each with lines of its own, from threads that
    # run at once: no line of one may turn up in the other's exception.
    wanted = {
        "unicast": ("10.1.2.3", None, ("not a multicast group",)),
        "interface": (GROUP4, "nosuch0", ("Unknown interface nosuch0: No such device",)),
    }
    wrong: list[str] = []
    start = threading.Barrier(len(wanted))

    def fail_often(kind: str) -> None:
        group, interface, log = wanted[kind]
        start.wait()
        for _ in range(300):
            try:
                zorv.Bus.join(group, port, interface=interface)
                wrong.append(f"{kind}: joined")
            except zorv.JoinError as e:
                if e.log != log:
                    wrong.append(f"{kind}: {e.log}")

    threads = [threading.Thread(target=fail_often, args=(k,)) for k in wanted]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_a_refused_datagram_carries_its_lines_and_the_next_one_none(
    bus: zorv.Bus, port: int
) -> None:
    send_raw(port, b'{"header": ')
    refused = recv_until(bus, lambda m: not m.accepted)
    assert refused.log and refused.log[0].startswith("JSON error: ")
    device = zorv.Device(addr=zorv.new_address(), dev_type="test.logger")
    bus.send(device, "notify", "after")
    after = recv_until(bus, lambda m: m.accepted)
    assert after.log == ()


def test_a_failure_after_a_success_carries_only_its_own_lines(bus: zorv.Bus) -> None:
    device = zorv.Device(addr=zorv.new_address(), dev_type="test.logger")
    bus.send(device, "notify", "fine")
    with pytest.raises(zorv.SendError) as caught:
        bus.send(device, "notify", "big", {"blob": "x" * 70000})
    assert caught.value.log == ("Error while sending message: Message too long",)
    with pytest.raises(zorv.JoinError) as joined:
        zorv.Bus.join("ff02::7477", 7477)
    assert joined.value.log == ("a link-local group needs an interface",)
