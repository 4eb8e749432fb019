#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A device on the bus, in Python: announces itself, and answers the
standard requests and the is-alive queries that concern it.

    python3 device.py [--group G] [--port P] [--type T] [--for SECONDS]
"""

import argparse
import time

import zorv


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--group", default="239.255.77.77")
    p.add_argument("--port", type=int, default=7477)
    p.add_argument("--type", default="example.device", help="device type, prefix.suffix")
    p.add_argument("--addr", default=None, help="own address (36 bytes); random when not given")
    p.add_argument("--for", dest="seconds", type=float, default=None, help="stop after SECONDS")
    args = p.parse_args()

    device = zorv.Device(
        args.type,
        addr=args.addr or zorv.new_address(),
        alivemax=30,
        vendor_id="Example",
        product_id="device.py",
        version=zorv.version(),
    )
    stop = None if args.seconds is None else time.monotonic() + args.seconds
    with zorv.Bus.join(args.group, args.port) as bus:
        bus.notify_alive(device)
        print(f"{device.dev_type} {device.addr} on {args.group} port {args.port}", flush=True)
        next_alive = time.monotonic() + device.alivemax
        while stop is None or time.monotonic() < stop:
            now = time.monotonic()
            if now >= next_alive:
                bus.notify_alive(device)
                next_alive = now + device.alivemax
            until = min(next_alive, stop) if stop is not None else next_alive
            message = bus.recv(timeout=max(0.0, until - now))
            if message is None or not message.accepted:
                continue
            with message:
                if bus.reply_standard(device, message):
                    print(f"answered {message.action} from {message.source}", flush=True)


if __name__ == "__main__":
    main()
