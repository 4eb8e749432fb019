# SPDX-License-Identifier: MIT
"""Every way the library refuses a datagram comes out as a Message with its
reason, the library's log lines and the sender; the replay guard refuses a
copy of a signed message."""

from __future__ import annotations

import json
import time

import pytest

import zorv
from conftest import GROUP4, recv_until, send_raw

KEY = zorv.derive_key("refusals")
SOURCE = "5e1f0a3c-2b4d-4e6f-8a9b-0c1d2e3f4a5b"


def header(**change: object) -> dict[str, object]:
    h: dict[str, object] = {
        "version": "0.4",
        "source": SOURCE,
        "targets": [],
        "devType": "test.raw",
        "msgType": "notify",
        "action": "raw",
        "cipher": "none",
        "signature": "",
        "timestamp": int(time.time()),
    }
    h.update(change)
    return {k: v for k, v in h.items() if v is not None}


def text(h: dict[str, object]) -> bytes:
    return json.dumps({"header": h}).encode()


CASES = [
    ("not-json", b'{"header": ', zorv.Refusal.JSON, "JSON error: "),
    ("empty", b"", zorv.Refusal.JSON, "JSON error: "),
    ("no-header", b'{"body": {}}', zorv.Refusal.STRUCTURE, "Invalid Zorv header"),
    (
        "action-not-a-string",
        text(header(action=7)),
        zorv.Refusal.STRUCTURE,
        "Invalid 'action' in Zorv header",
    ),
    (
        "float-timestamp",
        text(header(timestamp=1.5)),
        zorv.Refusal.STRUCTURE,
        "Invalid 'timestamp' in Zorv header",
    ),
    ("wrong-version", text(header(version="0.5")), zorv.Refusal.VERSION, None),
    ("short-source", text(header(source=SOURCE[:-1])), zorv.Refusal.SOURCE, None),
    ("unknown-cipher", text(header(cipher="rot13")), zorv.Refusal.CIPHER, None),
    (
        "signed-without-key",
        text(header(cipher="hmac-sha256", signature="0" * 64)),
        zorv.Refusal.NO_KEY,
        None,
    ),
    ("none-with-signature", text(header(signature="abc")), zorv.Refusal.SIGNATURE, None),
]


@pytest.mark.parametrize(
    "payload, refusal, first_log", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_refusal_reasons(
    bus: zorv.Bus, port: int, payload: bytes, refusal: zorv.Refusal, first_log: str | None
) -> None:
    send_raw(port, payload)
    m = recv_until(bus, lambda m: True)
    assert m.refusal == refusal, m.log
    assert not m.accepted
    assert m.reason == refusal.text == zorv.refusal_text(refusal)
    assert m.reason and m.reason != "unknown refusal"
    assert m.length == len(payload)
    assert m.sender is not None and m.sender[1] > 0
    assert (m.source, m.msg_type, m.body, m.targets) == (None, None, None, [])
    assert m.released
    if first_log is None:
        assert m.log == ()  # the library keeps these refusals silent
    else:
        assert m.log and m.log[0].startswith(first_log)
    # A refused message concerns no device and gets no answer.
    device = zorv.Device("test.raw")
    assert not device.accepts(m)
    assert not bus.reply_standard(device, m)
    with pytest.raises(ValueError, match="accepted message"):
        m.alive_timeout()


def test_no_header_logs_every_check(bus: zorv.Bus, port: int) -> None:
    send_raw(port, b"[1, 2]")
    m = recv_until(bus, lambda m: True)
    assert m.refusal == zorv.Refusal.STRUCTURE
    assert len(m.log) == 9 and m.log[0] == "Invalid Zorv header"


def test_wrong_key_is_a_bad_signature(port: int) -> None:
    d = zorv.Device("test.signed", send_cipher=zorv.Cipher.HMAC_SHA256)
    with zorv.Bus.join(GROUP4, port, keys=[zorv.derive_key("other")]) as tx, zorv.Bus.join(
        GROUP4, port, keys=[KEY]
    ) as rx:
        tx.send(d, "notify", "x")
        m = recv_until(rx, lambda m: True)
    assert m.refusal == zorv.Refusal.SIGNATURE and m.reason == "bad signature" and m.log == ()


def test_unknown_codes_have_the_library_text() -> None:
    assert zorv.refusal_text(999) == "unknown refusal"
    assert zorv.Refusal(999).text == "unknown refusal"


def test_replay_guard_refuses_a_recorded_copy(port: int) -> None:
    d = zorv.Device("test.signed", send_cipher=zorv.Cipher.HMAC_SHA256)
    me = zorv.Device("test.me", enabled_ciphers=zorv.Cipher.HMAC_SHA256, timestamp_age=60)
    guard = zorv.ReplayGuard()
    with zorv.Bus.join(GROUP4, port, keys=[KEY]) as tx, zorv.Bus.join(
        GROUP4, port, keys=[KEY]
    ) as rx:
        # The recording: a raw listener of the same group.
        import socket
        import struct

        spy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        spy.bind((GROUP4, port))
        spy.setsockopt(
            socket.IPPROTO_IP,
            socket.IP_ADD_MEMBERSHIP,
            struct.pack("4s4s", socket.inet_aton(GROUP4), socket.inet_aton("0.0.0.0")),
        )
        with spy:
            tx.send(d, "request", "open", {"door": 1}, targets=[me.addr])
            spy.settimeout(3)
            recorded = spy.recv(65536)
            first = recv_until(rx, lambda m: True)
            assert first.accepted and guard.check(me, first) and len(guard) == 1
            send_raw(port, recorded)
            copy = recv_until(rx, lambda m: True)
    assert copy.accepted  # verified: the signature is good
    assert not guard.check(me, copy)
    assert copy.refusal == zorv.Refusal.REPLAY and not copy.accepted
    assert copy.reason == zorv.Refusal.REPLAY.text
    assert not me.accepts(copy) and len(guard) == 1
    guard.clear()
    assert len(guard) == 0


def test_replay_guard_lets_unsigned_messages_through(bus: zorv.Bus) -> None:
    guard = zorv.ReplayGuard()
    me = zorv.Device("test.me")
    bus.send(zorv.Device("test.sender"), "notify", "x")
    m = recv_until(bus, lambda m: True)
    assert guard.check(me, m) and guard.check(me, m) and len(guard) == 0


LAX_BODIES = [
    # (body text on the wire, the Python body)
    (b'{"t":1.}', {"t": 1.0}),
    (b'{"a":[01.5,1.e5,-.5,-0.,-01]}', {"a": [1.5, 100000.0, -0.5, -0.0, -1]}),
    # NaN has no JSON number; the infinities are read as 1e400 is.
    (b'{"n":NaN,"i":Infinity,"m":-Infinity}', {"n": None, "i": float("inf"), "m": float("-inf")}),
    (b'{"big":1e400,"tiny":1.5e-10}', {"big": float("inf"), "tiny": 1.5e-10}),
]


@pytest.mark.parametrize("keyed", [False, True], ids=["open bus", "bus with a key"])
@pytest.mark.parametrize("wire,want", LAX_BODIES, ids=[w.decode() for w, _ in LAX_BODIES])
def test_number_texts_that_are_not_json_never_raise(
    port: int, keyed: bool, wire: bytes, want: dict[str, object]
) -> None:
    # json-c reads these number texts; recv() delivers the message (or
    # refuses it, on a bus whose devices take signed messages only) and
    # never raises while turning it into Python values.
    payload = text(header())[: -len(b"}")] + b',"body":' + wire + b"}"
    keys = [KEY] if keyed else []
    with zorv.Bus.join(GROUP4, port, keys=keys) as rx:
        send_raw(port, payload)
        m = recv_until(rx, lambda m: True)
    assert m.accepted, (m.reason, m.log)
    assert m.cipher_flag == zorv.Cipher.NONE
    assert m.body == want
