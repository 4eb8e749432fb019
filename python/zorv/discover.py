# SPDX-License-Identifier: MIT
"""Who is on the bus: the is-alive query, and each answer's description."""

from __future__ import annotations

import dataclasses
import time
from typing import Any, Iterable, Optional, Sequence, Union

from .bus import DEFAULT_GROUP, DEFAULT_PORT, Bus
from .device import Cipher, Device

__all__ = ["Found", "discover"]

# A device that answered but whose description has not come is asked again
# this often, in case a datagram was lost.
_ASK_AGAIN = 0.5


@dataclasses.dataclass(frozen=True)
class Found:
    """One device that :func:`discover` found."""

    address: str
    """Its bus address."""
    dev_type: str
    """Its device type."""
    sender: Optional[tuple[str, int]]
    """The (host, port) that its datagrams came from."""
    expires: int
    """When it counts as gone unless it announces itself again (seconds
    since the epoch; the alive notification's timeout)."""
    description: Optional[dict[str, Any]] = None
    """The body of its getDescription reply (vendorId, productId, version,
    url, ...); None when none came in time."""


def discover(
    timeout: float = 2.0,
    expect: Optional[int] = None,
    *,
    dev_types: Optional[Sequence[str]] = None,
    bus: Optional[Bus] = None,
    group: str = DEFAULT_GROUP,
    port: Union[int, str] = DEFAULT_PORT,
    interface: Optional[str] = None,
    keys: Iterable[bytes] = (),
) -> list[Found]:
    """Asks who is on the bus and returns the devices that answered, each
    with its description, sorted by type and address::

        for found in zorv.discover(timeout=2.0):
            print(found.address, found.dev_type, found.description)

    Sends the is-alive query (for *dev_types* only, when given), asking
    for descriptions in the answers; a device of libzorv 0.4 or later puts
    its description into its alive answer, and every other device that
    answers, or announces itself meanwhile, is asked for its description. Returns after *timeout* seconds, or as soon as *expect*
    devices have been found with their descriptions. Uses *bus* when
    given (it stays open), else joins *group*, *port*, *interface* with
    *keys* for the time of the call; with keys it asks and listens signed
    only.
    """
    if expect is not None and (isinstance(expect, bool) or not isinstance(expect, int)):
        raise TypeError(f"expect must be an int, not {type(expect).__name__}")
    if dev_types is not None and isinstance(dev_types, (str, bytes)):
        raise TypeError("dev_types must be a sequence of device types, not a single str")
    if bus is None:
        with Bus.join(group, port, interface=interface, keys=keys) as own:
            return _discover(own, timeout, expect, dev_types)
    return _discover(bus, timeout, expect, dev_types)


def _discover(
    bus: Bus, timeout: float, expect: Optional[int], dev_types: Optional[Sequence[str]]
) -> list[Found]:
    cipher = Cipher.HMAC_SHA256 if bus.keys else Cipher.NONE
    me = Device("zorv.discover", enabled_ciphers=cipher, send_cipher=cipher)
    heard: dict[str, Found] = {}
    asked: dict[str, float] = {}
    # Devices that know "describe" answer with their description; older
    # ones ignore the member and are asked with getDescription.
    query: dict[str, Any] = {"describe": True}
    if dev_types:
        query["devTypes"] = list(dev_types)
    bus.send(me, "request", "isAlive", query)
    deadline = time.monotonic() + timeout

    def complete() -> bool:
        described = sum(1 for f in heard.values() if f.description is not None)
        return expect is not None and described >= expect

    while not complete():
        now = time.monotonic()
        if now >= deadline:
            break
        for address, when in list(asked.items()):
            if heard[address].description is None and now - when >= _ASK_AGAIN:
                bus.send(me, "request", "getDescription", targets=[address])
                asked[address] = now
        waits = [deadline] + [
            asked[a] + _ASK_AGAIN for a, f in heard.items() if f.description is None
        ]
        message = bus.recv(timeout=max(0.0, min(waits) - now))
        if message is None or not message.accepted or message.source == me.addr:
            continue
        if not me.accepts(message) or message.source is None:
            continue
        source = message.source
        kind = (message.msg_type, message.action)
        if kind == ("notify", "alive") and source not in heard:
            if _goodbye(message.body) or not _wanted(message.dev_type or "", dev_types):
                continue
            described = _description(message.body)
            heard[source] = Found(
                address=source,
                dev_type=message.dev_type or "",
                sender=message.sender,
                expires=message.alive_timeout(),
                description=described,
            )
            if described is None:
                bus.send(me, "request", "getDescription", targets=[source])
                asked[source] = time.monotonic()
        elif kind == ("notify", "alive") and heard[source].description is None:
            described = _description(message.body)
            if described is not None:
                heard[source] = dataclasses.replace(heard[source], description=described)
        elif kind == ("reply", "getDescription") and source in heard:
            body = message.body if isinstance(message.body, dict) else {}
            heard[source] = dataclasses.replace(heard[source], description=body)
    return sorted(heard.values(), key=lambda f: (f.dev_type, f.address))


def _description(body: Any) -> Optional[dict[str, Any]]:
    # The description that an alive answer carries, when it does.
    described = body.get("description") if isinstance(body, dict) else None
    return described if isinstance(described, dict) else None


def _goodbye(body: Any) -> bool:
    # An alive notification with a timeout of 0: that device is leaving.
    return isinstance(body, dict) and body.get("timeout") == 0


def _wanted(dev_type: str, dev_types: Optional[Sequence[str]]) -> bool:
    # As the query's "devTypes" ask, for a device that announced itself
    # without being asked: a suffix "any" stands for every suffix.
    if not dev_types:
        return True
    prefix = dev_type.split(".", 1)[0]
    return any(t == dev_type or t == "any.any" or t == prefix + ".any" for t in dev_types)
