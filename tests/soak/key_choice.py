"""A random set of one to three simulated keys for one dialogue.

Keys of the maker over HID and PC/SC, now and then a foreign key, a U2F-only
key or one whose firmware the program does not support; random PIN states and
credentials (names missing, IDs of one or two bytes), random faults and
latencies. Each key of the program's list is found again by its name (HID: the
USB product string, PC/SC: the reader), which no fault of the serial number
can change; credentials by the line the program shows for them, which is
unique on its key.
"""

from __future__ import annotations

import random
import string
from dataclasses import dataclass, field

from fault_choice import choose_faults, choose_latencies
from pin_choice import PinBook

READER_SLOTS = 4
MAX_PIN_RETRIES = 8
FOREIGN_VENDOR_IDS = (0x1050, 0x20A0, 0x096E, 0x0001)
PRODUCT_NAMES = ("PlovrinMFA", "PlovrinMFA Nano", "PlovrinMFA C", "PlovrinMFA NFC", "PlovrinMFA Bio")
RP_IDS = ("example.com", "github.com", "login.example.net", "a.io", "accounts.example.org",
          "xn--bcher-kva.example", "very-long-relying-party-identifier.subdomain.example.co.uk")
NAME_CHARACTERS = string.ascii_letters + string.digits + " .,;:-_@()[]'\"!?#&*+=/\\|<>{}~^`$%" + "äöüßéñ€中文"


@dataclass
class KeySet:
    """The keys of one dialogue as given to the simulator, and the PINs it knows of."""

    keys: list[dict] = field(default_factory=list)
    pins: PinBook = field(default_factory=PinBook)

    def to_json(self) -> dict:
        return {"keys": self.keys}


def is_makers_key(key: dict) -> bool:
    """A maker's key by its ATR's name (PC/SC) or its vendor ID (HID), whatever else it is."""
    return key.get("atrName") == "maker" if key["transport"] == "pcsc" else key.get("vendorId") == "maker"


def choose_key_set(rng: random.Random) -> KeySet:
    key_set = KeySet()
    for text in PRODUCT_NAMES + RP_IDS + ("Foreign Key", "Other", "Zelva"):
        key_set.pins.show(text)
    free_slots = list(range(READER_SLOTS))
    rng.shuffle(free_slots)
    products = list(PRODUCT_NAMES)
    rng.shuffle(products)
    credential_ids: set[bytes] = set()
    for _ in range(rng.randint(1, 3)):
        transport = "hid" if rng.random() < 0.55 else "pcsc"
        key = {"transport": transport}
        if transport == "hid":
            key.update(vendorId="maker", productId=rng.randint(1, 0xFFFF), product=products.pop())
        else:
            key.update(slot=free_slots.pop(), atrName="maker")
        key.update(serial=_choose_serial(rng), firmwareVersion=rng.choice((7,) * 8 + (6, 8, 5, 0x10203)),
                   aaguid=rng.randbytes(16).hex())
        _choose_kind(rng, key)
        _choose_pin_state(rng, key, key_set.pins)
        key["credentials"] = _choose_credentials(rng, credential_ids, key_set.pins)
        key["faults"] = choose_faults(rng, transport)
        key["latencyMs"] = choose_latencies(rng)
        key_set.keys.append(key)
    _share_a_credential(rng, key_set.keys)
    return key_set


def _choose_serial(rng: random.Random) -> int:
    return rng.choice((0, rng.randint(1, 255), rng.randint(1, 2**32 - 1), rng.randint(1, 2**64 - 1)))


def _choose_kind(rng: random.Random, key: dict) -> None:
    """Mostly a key of the maker; sometimes foreign, or U2F only."""
    draw = rng.random()
    if draw < 0.08:
        if key["transport"] == "hid":
            key.update(vendorId=rng.choice(FOREIGN_VENDOR_IDS), product="Foreign Key", manufacturer="Other")
        else:
            del key["atrName"]
    elif draw < 0.12:
        key["fido2"] = False


def _choose_pin_state(rng: random.Random, key: dict, pins: PinBook) -> None:
    draw = rng.random()
    if draw < 0.1:
        key["pin"] = None
        return
    key["pin"] = pins.new_pin(rng)
    if draw < 0.2:
        key["pinRetries"] = 0
    elif draw < 0.45:
        key["pinRetries"] = rng.randint(1, MAX_PIN_RETRIES - 1)
    else:
        key["pinRetries"] = MAX_PIN_RETRIES
    if rng.random() < 0.3:
        key["pinBlockedAnswer"] = "pinInvalid"     # CTAP 2.0: the last mismatch leaves 0 retries to show


def _choose_credentials(rng: random.Random, taken_ids: set[bytes], pins: PinBook) -> list[dict]:
    relying_parties = rng.sample(RP_IDS, rng.randint(1, 3))
    credentials = []
    for _ in range(rng.choice((0, 1, 1, 2, 3, 4, 6, 9))):
        credential = {"rpId": rng.choice(relying_parties), "userId": rng.randbytes(rng.randint(1, 32)).hex()}
        if rng.random() < 0.8:
            credential["userName"] = _choose_name(rng, pins)
        if rng.random() < 0.7:
            credential["displayName"] = _choose_name(rng, pins)
        credential["credentialId"] = _choose_credential_id(rng, taken_ids).hex()
        credentials.append(credential)
    # The simulator enumerates relying parties in the order of their first credential: group them so.
    credentials.sort(key=lambda credential: relying_parties.index(credential["rpId"]))
    return credentials


def _choose_name(rng: random.Random, pins: PinBook) -> str:
    """Empty now and then; never holding a PIN of the dialogue."""
    if rng.random() < 0.1:
        return ""
    while True:
        name = "".join(rng.choice(NAME_CHARACTERS) for _ in range(rng.randint(1, 40)))
        if not pins.shows_in(name):
            pins.show(name)
            return name


def _choose_credential_id(rng: random.Random, taken: set[bytes]) -> bytes:
    """Unique in the dialogue; its abbreviation (first and last three hex digits) unique as well."""
    while True:
        length = rng.choice((1, 2, 3, 16, 32, 48, 64, 70))
        credential_id = rng.randbytes(length)
        abbreviation = (credential_id.hex()[:3], credential_id.hex()[-3:])
        if credential_id not in taken and all(abbreviation != (t.hex()[:3], t.hex()[-3:]) for t in taken):
            taken.add(credential_id)
            return credential_id


def _share_a_credential(rng: random.Random, keys: list[dict]) -> None:
    """Now and then the same credential on two keys: deleting it on one must leave the other's."""
    holders = [key for key in keys if key["credentials"]]
    if len(keys) < 2 or not holders or rng.random() > 0.2:
        return
    source = rng.choice(holders)
    target = rng.choice([key for key in keys if key is not source])
    shared = dict(rng.choice(source["credentials"]))
    rp_ids = [credential["rpId"] for credential in target["credentials"]]
    position = len(rp_ids) - rp_ids[::-1].index(shared["rpId"]) if shared["rpId"] in rp_ids else len(rp_ids)
    target["credentials"].insert(position, shared)
