"""The key files of these suites, and what the tool shows of their keys."""

from __future__ import annotations

import json
from pathlib import Path

import screens

KEYS_DIR = Path(__file__).resolve().parent / "keys"
PIN = "246810"   # of every key of these files that has one, but those of pin_with_blanks.json


def reader_name(slot: int) -> str:
    """The vpcd reader of a slot: two readers per vpcd entry, entries lettered A, B, ..."""
    return f"Virtual PCD {chr(ord('A') + slot // 2)} 00 {slot % 2:02d}"


def key_name(key: dict) -> str:
    """A key's name on the key list: its USB product string, or its reader's name."""
    if key.get("transport", "hid") == "pcsc":
        return reader_name(key["slot"])
    return key.get("product", "PlovrinMFA")


def key_line(key: dict, status: str = "ok") -> str:
    """A key's entry on the key list, from its description in a key file."""
    return screens.key_line(key_name(key), key["firmwareVersion"], key["serial"], key["aaguid"], status)


class KeySet:
    """One key file of keys/ (or of `directory`); keys are found by their serial number."""

    def __init__(self, name: str, directory: Path = KEYS_DIR) -> None:
        self.path = directory / name
        self.keys = json.loads(self.path.read_text())["keys"]

    def key(self, serial: int) -> dict:
        return next(key for key in self.keys if key.get("serial") == serial)

    def line(self, serial: int, status: str = "ok") -> str:
        return key_line(self.key(serial), status)

    def credentials(self, serial: int) -> list[dict]:
        return self.key(serial).get("credentials", [])


def key_by_serial(state: dict, serial: int) -> dict:
    """A key of a final state (as the runner writes it)."""
    return next(key for key in state["keys"] if key.get("serial") == serial)
