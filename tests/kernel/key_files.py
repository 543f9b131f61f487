"""The key files of the kernel suite (keys/), and what the tool lists of their keys."""

from __future__ import annotations

import json
from pathlib import Path

import screens

KEYS_DIR = Path(__file__).resolve().parent / "keys"
PIN = "246810"          # of every maker's key of these files
WRONG_PIN = "135799"


def load_keys(name: str) -> dict[int, dict]:
    """The keys of keys/NAME by serial number."""
    return {key["serial"]: key for key in json.loads((KEYS_DIR / name).read_text())["keys"]}


def listed_name(key: dict, attachment: str) -> str:
    """The name the tool shows: libfido2 reads it from the USB device above the hidraw node,
    which a uhid device does not have."""
    return key["product"] if attachment == "usb" else ""


def key_line(key: dict, attachment: str) -> str:
    return screens.key_line(listed_name(key, attachment), key["firmwareVersion"], key["serial"], key["aaguid"],
                            "ok")
