#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Discovers the devices on the bus, in Python: sends the is-alive query,
asks every device that answers for its description, prints what it found.

    python3 discover.py [--group G] [--port P] [--types T1,T2] [--wait SECONDS] [--json]
"""

import argparse
import json
import time

import zorv


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--group", default="239.255.77.77")
    p.add_argument("--port", type=int, default=7477)
    p.add_argument("--types", default="", help="comma list of device types; all when empty")
    p.add_argument("--wait", type=float, default=2.0, help="seconds to listen")
    p.add_argument("--json", action="store_true", help="print one JSON array")
    args = p.parse_args()

    me = zorv.Device("example.discover")
    types = [t for t in args.types.split(",") if t]
    found: dict[str, dict[str, object]] = {}
    with zorv.Bus.join(args.group, args.port) as bus:
        bus.send(me, "request", "isAlive", {"devTypes": types} if types else None)
        deadline = time.monotonic() + args.wait
        while (left := deadline - time.monotonic()) > 0:
            m = bus.recv(timeout=left)
            if m is None or not m.accepted or m.source == me.addr or not me.accepts(m):
                continue
            assert m.source is not None
            if (m.msg_type, m.action) == ("notify", "alive") and m.source not in found:
                found[m.source] = {
                    "address": m.source,
                    "type": m.dev_type,
                    "expires": m.alive_timeout(),
                }
                bus.send(me, "request", "getDescription", targets=[m.source])
            elif (m.msg_type, m.action) == ("reply", "getDescription") and m.source in found:
                body = m.body if isinstance(m.body, dict) else {}
                found[m.source].update(
                    {k: body.get(k) for k in ("vendorId", "productId", "version")}
                )

    devices = sorted(found.values(), key=lambda d: str(d["type"]))
    if args.json:
        print(json.dumps(devices))
    else:
        print(f"{'ADDRESS':<36}  {'TYPE':<14} {'VENDOR':<12} {'PRODUCT':<8} VERSION")
        for d in devices:
            print(
                f"{d['address']}  {d['type']:<14} {d.get('vendorId') or '-':<12} "
                f"{d.get('productId') or '-':<8} {d.get('version') or '-'}"
            )


if __name__ == "__main__":
    main()
