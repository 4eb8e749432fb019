#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A device on the bus, in Python: announces itself, and answers the
standard requests and the is-alive queries that concern it, until SIGINT
or SIGTERM (or the end of --for), then says goodbye and exits 0.

    python3 device.py [--group G] [--port P] [--type T] [--for SECONDS]
"""

import argparse
import threading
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
    with zorv.Bus.join(args.group, args.port) as bus:
        bus.stop_on_signals()
        if args.seconds is not None:
            timer = threading.Timer(args.seconds, bus.stop)
            timer.daemon = True
            timer.start()
        bus.notify_alive(device)
        print(f"{device.dev_type} {device.addr} on {args.group} port {args.port}", flush=True)
        next_alive = time.monotonic() + device.alivemax
        while not bus.stopped:
            now = time.monotonic()
            if now >= next_alive:
                bus.notify_alive(device)
                next_alive = now + device.alivemax
            # Ends early, with None, when the bus is stopped.
            message = bus.recv(timeout=next_alive - now, answering=device)
            if message is None or not message.accepted:
                continue
            if bus.answer_standard(device, message):
                print(f"answered {message.action} from {message.source}", flush=True)
        bus.notify_goodbye(device)


if __name__ == "__main__":
    main()
