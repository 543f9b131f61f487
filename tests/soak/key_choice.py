"""A random set of one to three simulated keys for one dialogue.

Keys of the maker over HID and PC/SC, now and then a foreign key, a U2F-only
key or one whose firmware the program does not support; random PIN states and
credentials (names missing, IDs of one or two bytes), random faults and
latencies. Now and then a name holds raw bytes a terminal would obey (escape
sequences, C1 controls, bidirectional overrides, line ends, a zero byte, bytes
that are not UTF-8), invisible characters that change how the line reads
(direction marks, line and paragraph separators, zero-width space, byte-order
mark) or text that looks like an escape: a USB product string, a relying party
or user name. Each
key of the program's list is found again by the name it shows (HID: the USB
product string, PC/SC: the reader's name), which no fault of the serial number
can change; credentials by the line the program shows for them, which is
unique on its key.
"""

from __future__ import annotations

import random
import string
from dataclasses import dataclass, field

from fault_choice import choose_faults, choose_latencies
from pin_choice import PinBook
from shown_text import as_c_string, as_usb_attribute, visible

MAX_PIN_RETRIES = 8
FOREIGN_VENDOR_IDS = (0x1050, 0x20A0, 0x096E, 0x0001)
PRODUCT_NAMES = ("PlovrinMFA", "PlovrinMFA Nano", "PlovrinMFA C", "PlovrinMFA NFC", "PlovrinMFA Bio")
RP_IDS = ("example.com", "github.com", "login.example.net", "a.io", "accounts.example.org",
          "xn--bcher-kva.example", "very-long-relying-party-identifier.subdomain.example.co.uk")
# With the zero-width non-joiner and joiner and a variation selector, which scripts and emoji need.
NAME_CHARACTERS = (string.ascii_letters + string.digits + " .,;:-_@()[]'\"!?#&*+=/\\|<>{}~^`$%" + "äöüßéñ€中文"
                   + "\u200c\u200d\ufe0f\U0001f511")
# Pieces of hostile names: each a control function, a byte a terminal could trip over, an invisible
# character that changes how the line reads (direction marks, separators, zero width), or text that
# looks like one of the program's escapes.
HOSTILE_PIECES = (b"\x1b[2J", b"\x1b]0;owned\x07", b"\x1b]52;c;eA==\x07", b"\r", b"\n", b"\t", b"\x7f",
                  b"\xc2\x9b31m", b"\xc2\x85", b"\xe2\x80\xae", b"\xe2\x81\xa6", b"\x08\x08",
                  b"\xe2\x80\x8e", b"\xe2\x80\x8f", b"\xd8\x9c", b"\xe2\x80\xa8", b"\xe2\x80\xa9", b"\xe2\x80\x8b",
                  b"\xef\xbb\xbf", b"\\x1b", b"\\u202e")
ZERO_BYTE_PIECE = b"\x00hidden"
# Not UTF-8: libfido2 1.12 (libcbor) refuses a whole reply that carries such text.
MALFORMED_PIECES = (b"\xff", b"\xc0\x80", b"\xed\xa0\x80")
HOSTILE_NAME_CHANCE = 0.15
# A credential name that is not UTF-8 makes the key's listing fail: rare, so that most keys can be listed.
RARELY_MALFORMED = 0.02


@dataclass
class KeySet:
    """The keys of one dialogue as given to the simulator, the names the program shows for them, the PINs."""

    keys: list[dict] = field(default_factory=list)
    names: list[str] = field(default_factory=list)      # each key's name on the key list
    pins: PinBook = field(default_factory=PinBook)

    def to_json(self) -> dict:
        return {"keys": self.keys}


def string_field(name: str, raw: bytes) -> dict[str, str]:
    """A key file's string: text when it is UTF-8, raw bytes in the `Hex` field otherwise."""
    try:
        return {name: raw.decode()}
    except UnicodeDecodeError:
        return {f"{name}Hex": raw.hex()}


def string_of(data: dict, name: str) -> bytes | None:
    """A key file's string as bytes, from text or from its `Hex` field."""
    if f"{name}Hex" in data:
        return bytes.fromhex(data[f"{name}Hex"])
    return data[name].encode() if data.get(name) is not None else None


def is_makers_key(key: dict) -> bool:
    """A maker's key by its ATR's name (PC/SC) or its vendor ID (HID), whatever else it is."""
    return key.get("atrName") == "maker" if key["transport"] == "pcsc" else key.get("vendorId") == "maker"


def choose_key_set(rng: random.Random, reader_names: list[bytes]) -> KeySet:
    """Keys for the readers `reader_names` (in slot order) and the virtual hidraw bus."""
    key_set = KeySet()
    for text in PRODUCT_NAMES + RP_IDS + ("Foreign Key", "Other", "Zelva"):
        key_set.pins.show(text)
    for name in reader_names:
        key_set.pins.show(visible(name))
    free_slots = list(range(len(reader_names)))
    rng.shuffle(free_slots)
    products = list(PRODUCT_NAMES)
    rng.shuffle(products)
    credential_ids: set[bytes] = set()
    for _ in range(rng.randint(1, 3)):
        transport = "hid" if rng.random() < 0.55 else "pcsc"
        key = {"transport": transport}
        if transport == "hid":
            key.update(vendorId="maker", productId=rng.randint(1, 0xFFFF))
            key.update(string_field("product", _maybe_hostile(rng, products.pop().encode(), zero_byte=True)))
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
        key_set.names.append(visible(reader_names[key["slot"]]) if transport == "pcsc"
                             else visible(as_usb_attribute(string_of(key, "product") or b"")))
    _share_a_credential(rng, key_set.keys)
    return key_set


def _maybe_hostile(rng: random.Random, plain: bytes, zero_byte: bool, malformed_chance: float = 0.3) -> bytes:
    """Now and then `plain` with hostile pieces in it (a zero byte only where allowed, at the end)."""
    if rng.random() >= HOSTILE_NAME_CHANCE:
        return plain
    pieces = [rng.choice(HOSTILE_PIECES) for _ in range(rng.randint(1, 3))]
    if rng.random() < malformed_chance:
        pieces.append(rng.choice(MALFORMED_PIECES))
    rng.shuffle(pieces)
    position = rng.randint(0, len(plain))
    name = plain[:position] + b"".join(pieces) + plain[position:]
    return name + ZERO_BYTE_PIECE if zero_byte and rng.random() < 0.3 else name


def _choose_serial(rng: random.Random) -> int:
    return rng.choice((0, rng.randint(1, 255), rng.randint(1, 2**32 - 1), rng.randint(1, 2**64 - 1)))


def _choose_kind(rng: random.Random, key: dict) -> None:
    """Mostly a key of the maker; sometimes foreign, or U2F only."""
    draw = rng.random()
    if draw < 0.08:
        if key["transport"] == "hid":
            key.pop("productHex", None)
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
    # A relying party's id keeps no zero byte: libfido2 would ask for the cut id, which holds nothing.
    relying_parties = [_maybe_hostile(rng, rp_id.encode(), zero_byte=False, malformed_chance=RARELY_MALFORMED)
                       for rp_id in rng.sample(RP_IDS, rng.randint(1, 3))]
    credentials = []
    for _ in range(rng.choice((0, 1, 1, 2, 3, 4, 6, 9))):
        credential = string_field("rpId", rng.choice(relying_parties))
        credential["userId"] = rng.randbytes(rng.randint(1, 32)).hex()
        if rng.random() < 0.8:
            credential.update(string_field("userName", _choose_name(rng, pins)))
        if rng.random() < 0.7:
            credential.update(string_field("displayName", _choose_name(rng, pins)))
        credential["credentialId"] = _choose_credential_id(rng, taken_ids).hex()
        credentials.append(credential)
    # The simulator enumerates relying parties in the order of their first credential: group them so.
    credentials.sort(key=lambda credential: relying_parties.index(string_of(credential, "rpId")))
    return credentials


def _choose_name(rng: random.Random, pins: PinBook) -> bytes:
    """Empty now and then, hostile now and then; never showing a PIN of the dialogue."""
    if rng.random() < 0.1:
        return b""
    while True:
        plain = "".join(rng.choice(NAME_CHARACTERS) for _ in range(rng.randint(1, 40))).encode()
        name = _maybe_hostile(rng, plain, zero_byte=True, malformed_chance=RARELY_MALFORMED)
        shown = visible(as_c_string(name))
        if not pins.shows_in(shown):
            pins.show(shown)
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
    rp_ids = [string_of(credential, "rpId") for credential in target["credentials"]]
    rp_id = string_of(shared, "rpId")
    position = len(rp_ids) - rp_ids[::-1].index(rp_id) if rp_id in rp_ids else len(rp_ids)
    target["credentials"].insert(position, shared)
