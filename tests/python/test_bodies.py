# SPDX-License-Identifier: MIT
"""The compiled module writes a body's text exactly as json.dumps(body,
separators=(",", ":"), allow_nan=False) does, and reads a body text to
exactly what json.loads gives, or leaves the value to the json module:
a table of edge cases and a few thousand random values and texts."""

from __future__ import annotations

import collections
import enum
import json
import math
import random
import struct
from typing import Any

import pytest

import zorv
from conftest import recv_until
from zorv import _ext


def dumps(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), allow_nan=False)


WRITTEN: list[Any] = [
    None,
    True,
    False,
    0,
    -1,
    2**63 - 1,
    -(2**63),
    2**64 - 1,
    1.5,
    -0.0,
    0.1,
    1e300,
    5e-324,
    1.7976931348623157e308,
    12345678901234567.0,
    # Around the short way of writing a float: no exponent, at most 15
    # digits and 15 places.
    [0.0001, 0.00011, 1e-5, 21.25, 100.0, -0.5, 0.1 + 0.2, 1 / 3, 2 / 3],
    [999999999999999.9, 1e15, 123456789012345.0, 99999999999999.98, 0.000123456789012345],
    "",
    'quote " backslash \\ slash / controls \n\t\r\b\f\x00\x1f and \x7f',
    "é, 東京, 😀, \u2028",
    "plain ASCII long enough for the eight-byte runs, with a \" late" * 3,
    [],
    {},
    (1, "two"),
    [1, [2, [3, [4]]]],
    {"a": {"b": [None, {"c": ""}]}, "": 0},
]

# What the module leaves to the json module: subclasses, keys that are not
# str, integers beyond 64 bits, non-finite floats, surrogates, other types.
Colour = enum.IntEnum("Colour", "RED GREEN")
LEFT: list[Any] = [
    2**64,
    -(2**63) - 1,
    float("nan"),
    float("inf"),
    "\udcff",
    "\ud800",
    {1: "one"},
    {"nested": {None: 1}},
    Colour.RED,
    collections.OrderedDict(a=1),
    {1, 2},
    b"bytes",
    json.loads("[" * 70 + "]" * 70),
]

READ = [
    b' {"a" : [1, 2.5e3, -0, 1E2, "\\u00e9\\ud83d\\ude00\\ud800x\\/"] } ',
    b'"\\udc80 lone, \\ud83d\\ude00 paired, \\u0000 NUL"',
    b"123456789012345678901234567890",
    b"-0.0",
    b"1e400",
    b"[0.1,0.2,0.30000000000000004,1e22,1e23,123456789012345.6,9007199254740993.0,"
    b"1.7976931348623157e308,5e-324,2.5e-22,1.0e-23,0.000001,-1.5E+10,100000000000000000000000.0]",
    b'{"k":1,"k":2}',
    b'[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"\\"quoted\\""}]',
    "\"Grüße, 東京 😀\"".encode(),
]


@pytest.mark.parametrize("value", WRITTEN, ids=range(len(WRITTEN)))
def test_a_body_is_written_as_json_dumps_writes_it(value: Any) -> None:
    text = _ext.dumps(value)
    assert text is not None
    assert text.decode() == dumps(value)
    assert repr(_ext.loads(text)) == repr(json.loads(text))


@pytest.mark.parametrize("value", LEFT, ids=range(len(LEFT)))
def test_what_the_module_does_not_write_is_left_to_the_json_module(value: Any) -> None:
    assert _ext.dumps(value) is None


@pytest.mark.parametrize("text", READ, ids=range(len(READ)))
def test_a_body_text_is_read_as_json_loads_reads_it(text: bytes) -> None:
    assert repr(_ext.loads(text)) == repr(json.loads(text))


def random_value(rnd: random.Random, depth: int = 0) -> Any:
    kind = rnd.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rnd.choice([None, True, False])
    if kind == 1:
        return rnd.randrange(-(2**63), 2**64)
    if kind == 2:
        return random_float(rnd)
    if kind in (3, 4):
        pools = [(32, 127), (32, 127), (0, 32), (128, 0xD800), (0xE000, 0x110000)]
        return "".join(
            chr(rnd.randrange(*rnd.choice(pools))) for _ in range(rnd.randrange(30))
        )
    if kind == 5:
        return rnd.randrange(-1000, 1000)
    if kind in (6, 7):
        return [random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))]
    return {random_key(rnd): random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))}


def random_key(rnd: random.Random) -> str:
    return "".join(
        chr(rnd.randrange(32, 0x3000) if rnd.random() < 0.3 else rnd.randrange(97, 100))
        for _ in range(rnd.randrange(4))
    )


def random_float(rnd: random.Random) -> float:
    kind = rnd.randrange(4)
    if kind == 0:
        return rnd.uniform(-1e10, 1e10) * float(10.0 ** rnd.randrange(-300, 290))
    if kind == 1:
        return round(rnd.uniform(-1000, 1000), rnd.randrange(8))
    if kind == 2:
        return rnd.randrange(-(10**15), 10**15) / float(10 ** rnd.randrange(25))
    return float(rnd.randrange(-(10**6), 10**6)) * float(10.0 ** rnd.randrange(-25, 25))


def test_random_floats_are_written_as_repr_writes_them() -> None:
    rnd = random.Random(5)
    floats = [random_float(rnd) for _ in range(20000)]
    floats += [struct.unpack("d", struct.pack("Q", rnd.getrandbits(64)))[0] for _ in range(5000)]
    floats = [f for f in floats if math.isfinite(f)]
    text = _ext.dumps(floats)
    assert text is not None and text.decode() == dumps(floats)


@pytest.mark.parametrize("seed", range(4))
def test_random_values_are_written_and_read_as_the_json_module_does(seed: int) -> None:
    rnd = random.Random(seed)
    for _ in range(1000):
        value = random_value(rnd)
        text = _ext.dumps(value)
        assert text is not None and text.decode() == dumps(value), value
        assert repr(_ext.loads(text)) == repr(json.loads(text)), text
        wide = json.dumps(value, ensure_ascii=False).encode()
        assert repr(_ext.loads(wide)) == repr(json.loads(wide)), wide
    for _ in range(3000):
        number = random_float(rnd)
        for written in (repr(number), f"{number:.{rnd.randrange(17)}e}", f"{number:.6f}"):
            assert repr(_ext.loads(written.encode())) == repr(json.loads(written)), written


def test_a_body_that_the_module_leaves_goes_as_json_dumps_writes_it(bus: zorv.Bus) -> None:
    sender = zorv.Device("test.sender")
    body = {"colour": Colour.GREEN, 7: "seven", "ordered": collections.OrderedDict(b=2)}
    bus.send(sender, "notify", "left", body)
    m = recv_until(bus, lambda m: m.action == "left")
    assert m.body == json.loads(dumps(body)) == {"colour": 2, "7": "seven", "ordered": {"b": 2}}


def test_a_body_text_is_passed_on_as_it_is(bus: zorv.Bus) -> None:
    sender = zorv.Device("test.sender")
    text = '{ "spaced" : [1, 2.50, "\\u00e9"] ,"n":null }'
    bus.send_text(sender, "notify", "text", text)
    m = recv_until(bus, lambda m: m.action == "text")
    assert m.body_text == text and m.body == json.loads(text)
    # Passed on to another device's bus as it came.
    bus.send_text(sender, "notify", "again", m.body_text)
    again = recv_until(bus, lambda m: m.action == "again")
    assert again.body_text == text
    bus.send_text(sender, "notify", "none", None)
    none = recv_until(bus, lambda m: m.action == "none")
    assert none.body_text is None and not none.has_body


@pytest.mark.parametrize("text", ["", "{", '{"a":1} {"b":2}', "[1,]", "NaN", "'single'"])
def test_a_body_text_that_is_not_one_json_value_is_refused_before_it_is_sent(
    bus: zorv.Bus, text: str
) -> None:
    sender = zorv.Device("test.sender")
    with pytest.raises(ValueError, match="the library does not take the body"):
        bus.send_text(sender, "notify", "bad", text)
    bus.send(sender, "notify", "after")
    assert recv_until(bus, lambda m: True).action == "after"
