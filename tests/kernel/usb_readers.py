"""The USB smart-card readers of the kernel suite, and what pcscd and the tool make of them.

A reader is the bridge's CCID gadget (tests/equipment/kernel_bridge/ccid_*.py)
with the USB ids of a contact reader that libccid's Info.plist lists. pcscd
names a USB reader "<libccid's name for its ids> (<its USB serial string>)",
then the reader's number among the readers of that name, in the order pcscd
met them, and the slot: "... 00 00", and "... 01 00" for a second identical
reader.
"""

from __future__ import annotations

import plistlib
from functools import lru_cache
from pathlib import Path

import screens
from pcsc_service import PcscView, SlotState

INFO_PLIST = Path("/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist")

# Identive's CLOUD 2700 R, a contact reader of one slot (04E6:5810).
CLOUD_2700_R = {"vendorId": 0x04E6, "productId": 0x5810, "manufacturer": "Identive",
                "product": "CLOUD 2700 R Smart Card Reader", "serial": "53311000412"}


@lru_cache(maxsize=None)
def libccid_name(vendor_id: int, product_id: int) -> str:
    """The reader's name in libccid's Info.plist (ifdFriendlyName beside its ids)."""
    bundle = plistlib.loads(INFO_PLIST.read_bytes())
    ids = zip(bundle["ifdVendorID"], bundle["ifdProductID"], bundle["ifdFriendlyName"])
    return next(name for vendor, product, name in ids if (int(vendor, 16), int(product, 16)) == (vendor_id, product_id))


def pcscd_name(reader: dict, number: int = 0) -> str:
    """pcscd's name for the `number`-th of the readers plugged in with this description."""
    return f"{libccid_name(reader['vendorId'], reader['productId'])} ({reader['serial']}) {number:02X} 00"


def token_line(key: dict, reader_name: str, status: str = "ok") -> str:
    """A token's entry on the key list: its name is its reader's."""
    return screens.key_line(reader_name, key["firmwareVersion"], key["serial"], key["aaguid"], status)


def wait_for_cards(pcscd: PcscView, cards: dict[str, bool]) -> dict[str, SlotState]:
    """Waits until pcscd lists exactly these readers, each with a card or without as given."""
    def there(readers: dict[str, SlotState]) -> bool:
        return set(readers) == set(cards) and all(readers[name].card_present == card for name, card in cards.items())
    return pcscd.wait_for(there, f"the readers and cards {cards}")
