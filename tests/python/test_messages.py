# SPDX-License-Identifier: MIT
"""Round trips through the real library on a private bus: what is sent comes
back with its header, body and sender; signed buses with one key and
during a change of key; the standard replies; the alive readers."""

from __future__ import annotations

import json
import socket
import threading
import time
from typing import Callable

import pytest

import zorv
from conftest import GROUP4, GROUP6, recv_until, send_raw

KEY_A = zorv.derive_key("first pass phrase")
KEY_B = zorv.derive_key("second pass phrase")


def other(message: zorv.Message, device: zorv.Device) -> bool:
    return message.accepted and message.source != device.addr


def test_version_is_the_running_library() -> None:
    parts = zorv.version().split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)
    assert (int(parts[0]), int(parts[1])) >= (0, 2)


def test_derive_key_is_32_bytes_and_depends_on_the_phrase() -> None:
    assert len(KEY_A) == zorv.KEY_LEN
    assert zorv.derive_key("first pass phrase") == KEY_A
    assert KEY_A != KEY_B


BODIES = [
    ("object", {"celsius": 21.5, "ok": True, "none": None, "list": [1, "two", [3.25]]}),
    ("unicode", {"name": "Grüße, 東京", "nul": "a\u0000b", "quote": '"\\/'}),
    ("big-integers", {"min": -(2**63), "max": 2**63 - 1}),
    ("array", [1, 2, 3]),
    ("string", "just text"),
    ("empty-object", {}),
    # Large ones, with quotes, backslashes and brackets in strings, a body
    # that is only a string, big integers, and one that is not ASCII.
    (
        "large-ascii",
        {"text": "say \"[{\" \\ " * 200, "n": list(range(300)), "max": 2**64 - 1},
    ),
    ("large-string", "x" * 5000),
    ("large-unicode", {"text": "Grüße " * 400}),
    ("large-and-deep", {"pad": "x" * 2000, "deep": json.loads("[" * 25 + "1" + "]" * 25)}),
]


@pytest.mark.parametrize("body", [b for _, b in BODIES], ids=[n for n, _ in BODIES])
@pytest.mark.parametrize("group", [GROUP4, GROUP6], ids=["ipv4", "ipv6"])
def test_unsigned_round_trip_keeps_header_body_and_sender(
    group: str, port: int, body: object
) -> None:
    sender = zorv.Device("test.sender")
    target = zorv.new_address()
    with zorv.Bus.join(group, port) as bus:
        before = int(time.time())
        bus.send(sender, "notify", "measure", body, targets=[target])
        m = recv_until(bus, lambda m: m.accepted)
    assert (m.version, m.source, m.dev_type, m.msg_type, m.action) == (
        "0.4",
        sender.addr,
        "test.sender",
        "notify",
        "measure",
    )
    assert (m.cipher, m.signature, m.cipher_flag) == ("none", "", zorv.Cipher.NONE)
    assert m.targets == [target]
    assert m.has_body and m.body == body
    # The library stamps with time(), the kernel's coarse clock, which may
    # still show the previous second when Python's clock has passed it.
    assert before - 1 <= m.timestamp <= int(time.time())
    assert m.refusal == zorv.Refusal.NOTHING and m.log == ()
    assert m.sender is not None and m.sender[1] == port
    assert m.length > 100


def test_no_body_is_told_from_a_null_body(bus: zorv.Bus) -> None:
    d = zorv.Device("test.sender")
    bus.send(d, "notify", "plain")
    m = recv_until(bus, lambda m: m.accepted)
    assert not m.has_body and m.body is None


@pytest.mark.parametrize(
    "sender_keys, receiver_keys",
    [
        ([KEY_A], [KEY_A]),
        ([KEY_A], [KEY_B, KEY_A]),  # receiver already moved to B, still takes A
        ([KEY_B, KEY_A], [KEY_B]),  # sender moved: signs with its first key
    ],
    ids=["one-key", "receiver-rotating", "sender-rotated"],
)
def test_signed_round_trip(port: int, sender_keys: list[bytes], receiver_keys: list[bytes]) -> None:
    d = zorv.Device("test.signed", send_cipher=zorv.Cipher.HMAC_SHA256)
    listener = zorv.Device("test.listener", enabled_ciphers=zorv.Cipher.HMAC_SHA256)
    with zorv.Bus.join(GROUP4, port, keys=sender_keys) as tx, zorv.Bus.join(
        GROUP4, port, keys=receiver_keys, loop=True
    ) as rx:
        tx.send(d, "notify", "measure", {"v": 1})
        m = recv_until(rx, lambda m: True)
    assert m.accepted, m.reason
    assert m.cipher == "hmac-sha256" and m.cipher_flag == zorv.Cipher.HMAC_SHA256
    assert len(m.signature or "") == 64
    assert m.body == {"v": 1}
    assert listener.accepts(m)


def test_a_change_of_key_end_to_end(port: int) -> None:
    """A bus moves from key A to key B without a flag day: the receiver
    holds [B, A] while senders still sign with A, then drops A."""
    d = zorv.Device("test.signed", send_cipher=zorv.Cipher.HMAC_SHA256)
    with zorv.Bus.join(GROUP4, port, keys=[KEY_A]) as tx, zorv.Bus.join(
        GROUP4, port, keys=[KEY_A]
    ) as rx:

        def one() -> zorv.Message:
            tx.send(d, "notify", "tick")
            return recv_until(rx, lambda m: True)

        assert one().accepted
        rx.keys = [KEY_B, KEY_A]
        assert one().accepted
        tx.keys = [KEY_B, KEY_A]
        assert one().accepted
        rx.keys = [KEY_B]
        assert one().accepted
        tx.keys = [KEY_A]
        late = one()
    assert late.refusal == zorv.Refusal.SIGNATURE


def test_acceptance_follows_targets_ciphers_and_age(bus: zorv.Bus) -> None:
    me = zorv.Device("test.me", timestamp_age=60)
    other_device = zorv.Device("test.other")
    bus.send(other_device, "request", "x", targets=[me.addr])
    to_me = recv_until(bus, lambda m: m.accepted)
    bus.send(other_device, "request", "x", targets=[zorv.new_address()])
    to_another = recv_until(bus, lambda m: m.accepted)
    assert me.accepts(to_me) and to_me.targets_match(me.addr)
    assert not me.accepts(to_another) and not to_another.targets_match(me.addr)
    signed_only = zorv.Device("test.me", addr=me.addr, enabled_ciphers=zorv.Cipher.HMAC_SHA256)
    assert not signed_only.accepts(to_me)


def test_standard_replies_carry_the_device_and_bus(bus: zorv.Bus, port: int) -> None:
    d = zorv.Device(
        "sensor.temp",
        alivemax=45,
        vendor_id="Acme",
        product_id="T-100",
        version="1.2.0",
        unsupported_methods=["reboot"],
        unsupported_notifications=[],
    )
    asker = zorv.Device("test.asker")
    bus.notify_alive(d)
    alive = recv_until(bus, lambda m: m.accepted and m.action == "alive")
    assert alive.body == {"timeout": 90}
    assert abs(alive.alive_timeout() - (time.time() + 90)) < 3

    bus.reply_get_description(d, asker.addr)
    m = recv_until(bus, lambda m: m.accepted and m.action == "getDescription")
    assert m.targets == [asker.addr]
    assert m.body == {
        "vendorId": "Acme",
        "productId": "T-100",
        "version": "1.2.0",
        "unsupportedMethods": ["reboot"],
        "unsupportedNotifications": [],
    }

    bus.reply_get_bus_config(d)
    m = recv_until(bus, lambda m: m.accepted and m.action == "getBusConfig")
    assert m.targets == [] and m.body == {"busAddr": GROUP4, "busPort": port, "hops": 1}

    bus.reply_get_ciphers(d, asker.addr)
    m = recv_until(bus, lambda m: m.accepted and m.action == "getCiphers")
    assert m.body == {"supportedCiphers": ["none"], "enabledCiphers": ["none"]}


@pytest.mark.parametrize(
    "action, body, answer",
    [
        ("getDescription", None, "getDescription"),
        ("getCiphers", None, "getCiphers"),
        ("setCiphers", None, "setCiphers"),
        ("getBusConfig", None, "getBusConfig"),
        ("setBusConfig", None, "setBusConfig"),
        ("isAlive", None, "alive"),
        ("isAlive", {"devTypes": ["sensor.any"]}, "alive"),
        ("isAlive", {"devTypes": ["light.any"]}, None),
        ("reboot", None, None),
    ],
)
def test_reply_standard_answers_the_standard_requests(
    bus: zorv.Bus, action: str, body: object, answer: str | None
) -> None:
    d = zorv.Device("sensor.temp", vendor_id="Acme")
    asker = zorv.Device("test.asker")
    bus.send(asker, "request", action, body)
    request = recv_until(bus, lambda m: m.accepted)
    assert bus.reply_standard(d, request) == (answer is not None)
    if answer is None:
        assert bus.recv(timeout=0.2) is None
    else:
        reply = recv_until(bus, lambda m: m.accepted)
        assert (reply.source, reply.action) == (d.addr, answer)
    # A device never answers its own looped-back datagram.
    bus.send(d, "request", action, body)
    own = recv_until(bus, lambda m: m.accepted)
    assert not bus.reply_standard(d, own)


@pytest.mark.parametrize(
    "types, dev_type, expected",
    [
        (None, "sensor.temp", True),
        ([], "sensor.temp", False),
        (["sensor.temp"], "sensor.temp", True),
        (["sensor.any"], "sensor.temp", True),
        (["any.any"], "sensor.temp", True),
        (["sensor.hum", "light.any"], "sensor.temp", False),
    ],
)
def test_dev_type_match(
    bus: zorv.Bus, types: list[str] | None, dev_type: str, expected: bool
) -> None:
    bus.send(
        zorv.Device("test.asker"),
        "request",
        "isAlive",
        None if types is None else {"devTypes": types},
    )
    m = recv_until(bus, lambda m: m.accepted)
    assert m.dev_type_matches(dev_type) is expected


def test_threads_share_the_package(port: int) -> None:
    """Senders and a receiver in three threads: every message comes whole;
    the package takes the library's calls one at a time."""
    count = 150
    got: list[object] = []
    # At most this many datagrams in flight, well within the receive
    # buffer however slowly the receiver is scheduled.
    in_flight = threading.Semaphore(50)
    sent = threading.Event()

    def sender(bus: zorv.Bus, name: str) -> None:
        d = zorv.Device("test.thread")
        for i in range(count):
            assert in_flight.acquire(timeout=30)
            bus.send(d, "notify", "n", {"from": name, "i": i})

    with zorv.Bus.join(GROUP4, port) as a, zorv.Bus.join(GROUP4, port) as b, zorv.Bus.join(
        GROUP4, port
    ) as rx:

        def receiver() -> None:
            while True:
                m = rx.recv(timeout=0.2)
                if m is None:
                    if sent.is_set():
                        return
                    continue
                in_flight.release()
                got.append((m.body["from"], m.body["i"]) if m.accepted else m.reason)

        listening = threading.Thread(target=receiver)
        senders = [
            threading.Thread(target=sender, args=(bus, name)) for bus, name in ((a, "a"), (b, "b"))
        ]
        for t in [listening, *senders]:
            t.start()
        for t in senders:
            t.join(60)
        sent.set()
        listening.join(60)
    assert sorted(got, key=str) == sorted([(n, i) for n in "ab" for i in range(count)], key=str)


def test_two_threads_receiving_on_one_bus_share_its_datagrams(bus: zorv.Bus) -> None:
    """A datagram goes to one of them, and neither blocks the other inside
    the library while it waits."""
    count = 100
    seen: list[list[int]] = [[], []]
    sent = threading.Event()

    def receiver(mine: list[int]) -> None:
        while True:
            m = bus.recv(timeout=0.2)
            if m is not None:
                mine.append(m.body["i"])
            elif sent.is_set():
                return

    threads = [threading.Thread(target=receiver, args=(s,)) for s in seen]
    for t in threads:
        t.start()
    d = zorv.Device("test.thread")
    for i in range(count):
        bus.send(d, "notify", "n", {"i": i})
        time.sleep(0.001)
    sent.set()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert sorted(seen[0] + seen[1]) == list(range(count))


@pytest.mark.parametrize("interface", ["zorv0", "zorv1"])
def test_a_link_local_group_on_a_chosen_interface(port: int, interface: str) -> None:
    """ff02:: groups need an interface; what is sent leaves through it, so
    the sender's address carries that interface's scope."""
    d = zorv.Device("test.link")
    with zorv.Bus.join("ff02::77", port, interface=interface) as bus:
        bus.send(d, "notify", "x")
        m = recv_until(bus, lambda m: m.accepted)
    assert m.sender is not None
    host, _ = m.sender
    assert host.startswith("fe80::") and host.endswith(f"%{socket.if_nametoindex(interface)}")


def nested_body(depth: int) -> object:
    body: object = {"pad": "p" * 2000}
    for i in range(depth - 1):
        body = [body] if i % 2 else {"k": body, "s": "[{"}
    return body


@pytest.mark.parametrize("depth", range(28, 36))
def test_a_deep_body_is_refused_at_the_send_or_received_whole(bus: zorv.Bus, depth: int) -> None:
    # The library takes a body text only when its readers take the message
    # that carries it: what is sent comes back accepted, as it was.
    body = nested_body(depth)
    sender = zorv.Device("test.sender")
    try:
        bus.send(sender, "notify", "deep", body)
    except ValueError as e:
        assert "the library does not take the body" in str(e)
        assert depth > 28, "a body nested 28 deep goes"
        return
    m = recv_until(bus, lambda m: m.action == "deep" or m.refusal == zorv.Refusal.JSON)
    assert m.accepted, m.log
    assert m.body == body


def test_a_burst_of_large_sends_waits_for_room_and_then_reads(bus: zorv.Bus) -> None:
    # The package's socket does not block: a send that finds no room waits
    # for it instead of failing, and a read of an empty queue waits in poll.
    sender = zorv.Device("test.sender")
    body = {"blob": "b" * 60000}
    for i in range(400):
        bus.send(sender, "notify", "burst", body)
    assert bus.recv(timeout=2) is not None
    while bus.recv(timeout=0) is not None:
        pass
    assert bus.recv(timeout=0) is None
    assert bus.recv(timeout=0.2) is None
    bus.send(sender, "notify", "after")
    m = recv_until(bus, lambda m: m.action == "after")
    assert m.accepted


RECEIVED_TEXTS = [
    b'{"text":"long prose ' + b"x" * 3000 + b'","n":1}',
    b'{"a":"\\u0000b","u":"Gr\xc3\xbc\xc3\x9fe","e":"\\ud83d\\ude00 \\"q\\" \\\\"}',
    b'{"max":18446744073709551615,"i63":9223372036854775807,"min":-9223372036854775808}',
    b'{"d":[1.5,-0.0,1e-300,2.5e300],"t":true,"f":false,"z":null}',
    b'{"o":{},"a":[],"deep":[[[{"k":[1]}]]]}',
    b'[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33]',
    b'"just a string"',
    b"12345",
    b" {\n\t\"spaced\" : [ 1 , 2 ] } ",
]


@pytest.mark.parametrize("text", RECEIVED_TEXTS, ids=range(len(RECEIVED_TEXTS)))
def test_a_received_body_is_what_json_loads_makes_of_its_text(port: int, text: bytes) -> None:
    header = {
        "version": "0.4",
        "source": "5e1f0a3c-2b4d-4e6f-8a9b-0c1d2e3f4a5b",
        "targets": [],
        "devType": "test.raw",
        "msgType": "notify",
        "action": "raw",
        "cipher": "none",
        "signature": "",
        "timestamp": int(time.time()),
    }
    payload = b'{"header":' + json.dumps(header).encode() + b',"body":' + text + b"}"
    with zorv.Bus.join(GROUP4, port) as rx:
        send_raw(port, payload)
        m = recv_until(rx, lambda m: True)
    assert m.accepted, (m.reason, m.log)
    assert m.has_body
    assert repr(m.body) == repr(json.loads(text))


def alive_from(device: zorv.Device) -> Callable[[zorv.Message], bool]:
    return lambda m: m.accepted and m.source == device.addr and m.action == "alive"


def test_answer_standard_owes_an_answer_to_everyone_and_recv_sends_it(bus: zorv.Bus) -> None:
    d = zorv.Device("sensor.temp")
    asker = zorv.Device("test.asker")
    # Owed, not sent: the device has an answer due within the window. A
    # moment drawn so early that it was due by the time send_due looked
    # went out at once; then the device is asked again (an answer sent at
    # once every time would be no spread at all).
    due = None
    for _ in range(5):
        bus.send(asker, "request", "isAlive", {"spreadMs": 400})
        query = recv_until(bus, lambda m: m.accepted and m.action == "isAlive")
        assert bus.answer_standard(d, query)
        due = bus.send_due(d)
        if due is not None:
            break
        recv_until(bus, alive_from(d))
    assert due is not None, "the answer was never owed, only sent at once"
    assert 0 < due <= 0.4
    # A device loop of recv(answering=) sends it, once.
    deadline = time.monotonic() + 3
    got: list[zorv.Message] = []
    while time.monotonic() < deadline and not got:
        m = bus.recv(timeout=0.1, answering=d)
        if m is not None and alive_from(d)(m):
            got.append(m)
    assert got, "the owed answer never went"
    assert bus.send_due(d) is None
    assert bus.recv(timeout=0.5, answering=d) is None


def test_answer_standard_answers_a_query_that_names_the_device_at_once(bus: zorv.Bus) -> None:
    d = zorv.Device("sensor.temp")
    bus.send(zorv.Device("test.asker"), "request", "isAlive", {"spreadMs": 5000}, targets=[d.addr])
    query = recv_until(bus, lambda m: m.accepted and m.action == "isAlive")
    assert bus.answer_standard(d, query)
    assert bus.send_due(d) is None
    recv_until(bus, alive_from(d))


def test_a_device_in_the_known_answers_stays_quiet(bus: zorv.Bus) -> None:
    d = zorv.Device("sensor.temp")
    other_device = zorv.Device("sensor.temp")
    asker = zorv.Device("test.asker")
    bus.send(asker, "request", "isAlive", {"known": [d.addr], "spreadMs": 0})
    query = recv_until(bus, lambda m: m.accepted and m.action == "isAlive")
    assert not bus.answer_standard(d, query)
    assert bus.send_due(d) is None
    # One that was not heard answers (a window of 0: at once).
    assert bus.answer_standard(other_device, query)
    recv_until(bus, alive_from(other_device))
    # A loop that would send what the known device owes sends nothing.
    deadline = time.monotonic() + 0.3
    while time.monotonic() < deadline:
        m = bus.recv(timeout=0.05, answering=d)
        assert m is None or not alive_from(d)(m), "the known device answered"


def test_notify_goodbye_says_gone_now(bus: zorv.Bus) -> None:
    d = zorv.Device("sensor.temp")
    # The library reads time(), the system's coarse clock, which may still
    # say the last second for a few milliseconds after time.time() has
    # moved on.
    before = int(time.time()) - 1
    bus.notify_goodbye(d)
    bye = recv_until(bus, alive_from(d))
    assert bye.body == {"timeout": 0}
    assert before <= bye.alive_timeout() <= int(time.time()) + 1
