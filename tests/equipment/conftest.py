"""Fixtures of the equipment's test suites.

Suites that talk to simulated keys run under scripts/with-simulated-keys (CTest
starts them so); they add the keys they need through the control interface and
remove them afterwards, so that each test starts from a fresh key.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

EQUIPMENT_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(EQUIPMENT_DIR))

from simkeys.client import ControlClient  # noqa: E402

REPO_ROOT = EQUIPMENT_DIR.parent.parent
RUNNER = REPO_ROOT / "scripts" / "with-simulated-keys"
KEYS_DIR = EQUIPMENT_DIR / "keys"
DEMO_PIN = "123456"
# What the suites send a key: the maker's vendor command (GET DATA of the serial number),
# and SELECT of the FIDO applet.
GET_SERIAL = bytes.fromhex("00CA018108")
SELECT_FIDO = bytes.fromhex("00A4040008A0000006472F0001")


def build_settings() -> dict:
    """The build's ZelvaVendorId and PlovrinProductName, as the runner reads them."""
    build_dir = Path(os.environ.get("PLOVRIN_BUILD_DIR") or REPO_ROOT / "build")
    return json.loads((build_dir / "equipment" / "build-settings.json").read_text())


def hid_key(**fields) -> dict:
    """A maker's HID key with a PIN and two credentials; `fields` override."""
    key = {
        "transport": "hid", "vendorId": "maker", "productId": 0x1234,
        "manufacturer": "Zelva", "product": "PlovrinMFA",
        "serial": 1234567, "firmwareVersion": 7, "aaguid": "000102030405060708090a0b0c0d0e0f",
        "pin": DEMO_PIN, "pinRetries": 8,
        "credentials": [
            {"rpId": "example.com", "userId": "0a0b", "userName": "alice", "displayName": "Alice",
             "credentialId": "00010203040506070809"},
            {"rpId": "example.com", "userId": "0a0c", "userName": "bob",
             "credentialId": "10111213141516171819"},
            {"rpId": "example.org", "userId": "0a0d", "userName": "carol", "displayName": "Carol",
             "credentialId": "20212223242526272829"},
        ],
    }
    key.update(fields)
    return key


def pcsc_key(**fields) -> dict:
    """A maker's token in reader slot 0, otherwise like `hid_key`."""
    key = hid_key(transport="pcsc", slot=0, atrName="maker")
    for usb_only in ("vendorId", "productId", "manufacturer", "product"):
        del key[usb_only]
    key.update(fields)
    return key


@pytest.fixture(scope="session")
def control() -> Iterator[ControlClient]:
    if "SIMKEYS_CONTROL" not in os.environ:
        pytest.fail("run this suite under scripts/with-simulated-keys (CTest does)")
    with ControlClient() as client:
        yield client


@pytest.fixture
def add_key(control: ControlClient) -> Iterator[Callable[[dict], dict]]:
    """Adds keys for one test and removes them when it ends."""
    added: list[int] = []

    def add(key: dict) -> dict:
        reply = control.add(key)
        added.append(reply["id"])
        return reply

    yield add
    present = {key["id"] for key in control.list()}
    for key_id in reversed(added):
        if key_id in present:   # a test may have removed it itself
            control.remove(key_id)
