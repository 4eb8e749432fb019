# SPDX-License-Identifier: MIT
"""The Python package and the C tool on one bus: a Python device answers the
tool's discovery, unsigned and signed, and the Python discovery example
finds the tool's demo devices."""

from __future__ import annotations

import json
import os
import subprocess
import threading
from pathlib import Path

import zorv
from conftest import GROUP4, SOURCE_DIR, run_python, tool_path


def tool_discover(port: int, *options: str) -> list[dict[str, object]]:
    done = subprocess.run(
        [tool_path(), "discover", "--port", str(port), "--wait", "1", "--json", *options],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    found: list[dict[str, object]] = json.loads(done.stdout)
    return found


def test_python_device_example_answers_the_tool_discover(port: int) -> None:
    addr = zorv.new_address()
    device = run_python(
        [
            str(SOURCE_DIR / "examples" / "device.py"),
            "--port",
            str(port),
            "--type",
            "example.python",
            "--addr",
            addr,
            "--for",
            "20",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        assert device.stdout is not None
        first = device.stdout.readline()
        assert addr in first, device.stderr.read() if device.stderr else first
        found = tool_discover(port)
    finally:
        device.terminate()
        device.communicate(timeout=10)
    assert [(f["address"], f["type"], f["vendor"], f["product"]) for f in found] == [
        (addr, "example.python", "Example", "device.py")
    ]
    assert isinstance(found[0]["expires_in"], int) and 50 <= found[0]["expires_in"] <= 60


def test_signed_python_device_answers_the_signed_tool_discover(port: int, tmp_path: Path) -> None:
    key = zorv.derive_key("tool and python")
    key_file = tmp_path / "bus.key"
    key_file.write_text(key.hex() + "\n")
    os.chmod(key_file, 0o600)
    device = zorv.Device(
        "python.signed",
        vendor_id="Py",
        product_id="P-1",
        version="0.1",
        enabled_ciphers=zorv.Cipher.HMAC_SHA256,
        send_cipher=zorv.Cipher.HMAC_SHA256,
    )
    answered: list[str] = []
    stop = threading.Event()

    def serve() -> None:
        with zorv.Bus.join(GROUP4, port, keys=[key]) as bus:
            while not stop.is_set():
                m = bus.recv(timeout=0.1)
                if m is not None and m.accepted and bus.reply_standard(device, m):
                    answered.append(str(m.action))

    server = threading.Thread(target=serve)
    server.start()
    try:
        unsigned = tool_discover(port)
        signed = tool_discover(port, "--key-file", str(key_file), "--cipher", "hmac-sha256")
    finally:
        stop.set()
        server.join(10)
    assert unsigned == []  # a signed-only device does not take the unsigned query
    assert [(f["address"], f["type"], f["vendor"]) for f in signed] == [
        (device.addr, "python.signed", "Py")
    ]
    assert "isAlive" in answered and "getDescription" in answered


def test_python_discover_example_finds_the_demo_devices(port: int) -> None:
    demo = subprocess.Popen(
        # On the private bus's link: by itself the demo runs in a network
        # namespace of its own, where nothing else would see its devices.
        [tool_path(), "demo", "-i", "zorv0", "--port", str(port), "--wait", "8"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert demo.stdout is not None
        ready = demo.stdout.readline()
        assert "simulated devices" in ready, demo.stderr.read() if demo.stderr else ready
        discover = run_python(
            [
                str(SOURCE_DIR / "examples" / "discover.py"),
                "--port",
                str(port),
                "--wait",
                "1.5",
                "--json",
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        out, err = discover.communicate(timeout=30)
        assert discover.returncode == 0, err
        demo_out, demo_err = demo.communicate(timeout=30)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.communicate(timeout=10)
    assert demo.returncode == 0, demo_err
    found = json.loads(out)
    # The signed-only lock does not answer an unsigned query; the devices
    # come in the order they answered.
    assert sorted((d["type"], d["vendorId"], d["productId"]) for d in found) == [
        ("light.dimmer", "Lumen", "D-2"),
        ("meter.power", "Watts & Co", "PM-3"),
        ("sensor.temp", "Acme", "T-100"),
    ]
    assert all(len(str(d["address"])) == 36 for d in found)
