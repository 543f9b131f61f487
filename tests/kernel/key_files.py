"""The key files of the kernel suite (keys/), and what the tool lists of their keys."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import screens
from kernel_keys import KernelKeys

KEYS_DIR = Path(__file__).resolve().parent / "keys"
PIN = "246810"          # of every maker's key of these files
WRONG_PIN = "135799"


def load_keys(name: str) -> dict[int, dict]:
    """The keys of keys/NAME by serial number."""
    return {key["serial"]: key for key in json.loads((KEYS_DIR / name).read_text())["keys"]}


def peer_listing(node: str) -> str:
    """fido2-token -L's line for a hidraw node: "NODE: vendor=0x..., product=0x... (MANUFACTURER PRODUCT)"."""
    listing = subprocess.run(["fido2-token", "-L"], capture_output=True, text=True, timeout=60, check=True).stdout
    return next(line for line in listing.splitlines() if line.startswith(f"{node}: "))


def uhid_product(node: str) -> str:
    """The product string libfido2 gives a uhid key. No USB device is above the node, so libfido2
    finds no manufacturer string, and as product either nothing (Debian 12's libfido2 1.12) or,
    in releases that fall back to it, the kernel's HID name."""
    strings = peer_listing(node).split(" (", 1)[1][:-1]
    assert strings.startswith(" "), f"{node} has a manufacturer string: {strings!r}"
    return strings[1:]


def key_line(key: dict, keys: KernelKeys, key_id: int) -> str:
    """The key's entry on the key list. Its name is the product string libfido2 reports: the USB
    device's over the gadget."""
    attachment = keys.attachment(key_id)["attachment"]
    name = key["product"] if attachment == "usb" else uhid_product(keys.hidraw_path(key_id))
    return screens.key_line(name, key["firmwareVersion"], key["serial"], key["aaguid"], "ok")
