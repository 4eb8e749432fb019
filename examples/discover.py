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

    types = [t for t in args.types.split(",") if t]
    now = int(time.time())
    devices = [
        {
            "address": f.address,
            "type": f.dev_type,
            "expires_in": f.expires - now,
            **{k: (f.description or {}).get(k) for k in ("vendorId", "productId", "version")},
        }
        for f in zorv.discover(
            timeout=args.wait, dev_types=types or None, group=args.group, port=args.port
        )
    ]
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
