"""Random faults and latencies for one simulated key, from the key file's list.

Keys that never finish answering are kept but rare: the program gives up on
them after its time limits, which costs seconds a dialogue (`noInitReply`,
`vendorNoReply`, endless keep-alives to getInfo, a frame flood after an INIT).
Endless keep-alives to the PIN and credential commands are left out: their
limit is half a minute, which would take most of a short soak. A lost answer
over HID costs the program's limit as well (ten seconds for a deletion, two for
getInfo and the vendor command): HID keys lose only those answers, cards any
(a card whose answer is lost leaves the reader at once). An empty vendor reply
goes only to HID keys: a card answers with a status word at least, and vpcd,
handed an empty answer, leaves the reader's client waiting in SCardTransmit
for ever (the key file refuses one for a card).

The faults of keys of other makers are drawn too: one channel id for every
INIT, a keep-alive before every answer, CTAP1 errors as ERROR frames (HID);
fields left out of the credential-management answers, totals announced
beyond or below what the key holds, small or huge (both); APDUs a card holds
for a while, or now and then for good (PC/SC). A huge announced total makes
libfido2 allocate an entry for each: at most 10,000,000 relying parties
(about 300 MiB) and 1,000,000 credentials (about 600 MiB), or 2^32-1, which
no allocation can meet.
"""

from __future__ import annotations

import random
from typing import Callable

Chooser = Callable[[random.Random, str], object]     # (rng, transport) -> the fault's value

# Status words a key may answer to the vendor command: success without data, the usual refusals, any.
_STATUS_WORDS = (0x9000, 0x6A82, 0x6A88, 0x6D00, 0x6E00, 0x6F00, 0x6700)


def _vendor_reply(rng: random.Random, transport: str) -> str:
    """A whole reply APDU: short and odd ones, or data of any length and 9000. Empty only over HID."""
    if rng.random() < 0.6:
        return rng.choice(("90", "9000", "6a82", "0102039000") + (("",) if transport == "hid" else ()))
    return rng.randbytes(rng.randint(0, 200)).hex() + "9000"


# Fields a key may leave out of its enumeration answers, the missing ids (which the program cannot
# work without) drawn most often.
_OMITTABLE = ("rp", "rp.id", "rp.id", "rp.name", "rpIDHash", "totalRPs", "user", "user", "user.id", "user.name",
              "user.displayName", "credentialID", "credentialID.id", "credentialID.id", "publicKey",
              "totalCredentials", "credProtect")
_ANNOUNCED_RPS = (0, 1, 2, 3, 50, 10_000_000, 2**32 - 1)
_ANNOUNCED_CREDENTIALS = (0, 1, 2, 3, 50, 1_000_000, 2**32 - 1)
_HELD_APDUS = ("select", "vendor", "getInfo", "clientPin", "credMgmt", "any")
# How long a card holds such an APDU, in milliseconds; None: until it leaves the reader.
HOLD_TIMES = (100, 300, 1000, 2500, None)


def _omitted_fields(rng: random.Random, _: str) -> list[str]:
    return sorted(set(rng.sample(_OMITTABLE, rng.randint(1, 3))))


# Each fault with the transports it applies to and how its value is drawn.
_FAULTS: dict[str, tuple[tuple[str, ...], Chooser]] = {
    "vanishAfterCommands": (("hid", "pcsc"), lambda rng, _: rng.randint(1, 60)),
    "vendorStatusWord": (("hid", "pcsc"), lambda rng, _: rng.choice(_STATUS_WORDS) if rng.random() < 0.7
                         else rng.randint(0, 0xFFFF)),
    "vendorReplyLength": (("hid", "pcsc"), lambda rng, _: rng.choice((0, 1, 2, 3, 5, 8, 8, 9, 12, 300))),
    "vendorReplyHex": (("hid", "pcsc"), _vendor_reply),
    "hidErrorFrame": (("hid",), lambda rng, _: rng.choice((0x01, 0x02, 0x03, 0x04, 0x06, 0x0B, 0x7F, 0xFF))),
    "keepaliveBeforeVendorReply": (("hid",), lambda rng, _: rng.randint(1, 20)),
    "otherChannelFrames": (("hid",), lambda rng, _: rng.randint(1, 10)),
    "badSequence": (("hid",), lambda rng, _: True),
    "declaredLength": (("hid",), lambda rng, _: rng.choice((0, 1, 5, 6, 64, 200, 4000))),
    "initWrongNonceFirst": (("hid",), lambda rng, _: True),
    "vendorNoReply": (("hid",), lambda rng, _: True),
    "atrHex": (("pcsc",), lambda rng, _: rng.randbytes(rng.randint(2, 33)).hex()),
    "noInitReply": (("hid",), lambda rng, _: True),
    "endlessKeepAlive": (("hid", "pcsc"), lambda rng, _: "getInfo"),
    "endlessMoreData": (("pcsc",), lambda rng, _: rng.choice(("any", "getInfo", "clientPin", "credMgmt"))),
    "frameFlood": (("hid",), lambda rng, _: rng.choice(("otherChannel", "wrongNonce"))),
    "loseAnswerOf": (("hid", "pcsc"), lambda rng, transport: rng.choice(
        ("credMgmt.deleteCredential", "getInfo", "vendor") if transport == "hid" else
        ("credMgmt.deleteCredential",) * 3 + ("credMgmt", "clientPin", "getInfo", "vendor", "any",
                                               "clientPin.getPinUvAuthTokenUsingPinWithPermissions"))),
    "errorAnswerOf": (("hid", "pcsc"), lambda rng, _: rng.choice(
        ("clientPin.getPINRetries", "clientPin", "credMgmt", "credMgmt.deleteCredential", "getInfo"))),
    "nodeAccessDenied": (("hid",), lambda rng, _: True),
    "sameChannelId": (("hid",), lambda rng, _: True),
    "keepaliveBeforeCbor": (("hid",), lambda rng, _: True),
    "ctap1ErrorsAsFrames": (("hid",), lambda rng, _: True),
    "omitFields": (("hid", "pcsc"), _omitted_fields),
    "announceTotalRPs": (("hid", "pcsc"), lambda rng, _: rng.choice(_ANNOUNCED_RPS)),
    "announceTotalCredentials": (("hid", "pcsc"), lambda rng, _: rng.choice(_ANNOUNCED_CREDENTIALS)),
    "holdApdu": (("pcsc",), lambda rng, _: rng.choice(_HELD_APDUS)),
    # An applet that is locked or missing: the token is left out of the key list.
    "selectStatusWord": (("pcsc",), lambda rng, _: rng.choice((0x6985, 0x6A82, 0x6D00, 0x9000))),
}
# The INIT a flood starts at: the first (libfido2's open fails: the key is left out), or a later one.
FLOOD_STARTS = (1, 2, 2, 3)
# A total left out of the answers cannot be announced as well.
_TOTALS = {"announceTotalRPs": "totalRPs", "announceTotalCredentials": "totalCredentials"}

# How often each fault is drawn for a key, against `_DRAW_WEIGHT_TOTAL`. Most vendor faults make the
# enumeration fail, which ends the dialogue at once: they are drawn less often than a vanishing key.
_WEIGHTS = {
    "vanishAfterCommands": 24, "vendorStatusWord": 3, "vendorReplyLength": 3, "vendorReplyHex": 3,
    "hidErrorFrame": 2, "keepaliveBeforeVendorReply": 2, "otherChannelFrames": 2, "badSequence": 1,
    "declaredLength": 2, "initWrongNonceFirst": 1, "vendorNoReply": 1, "atrHex": 1,
    "noInitReply": 1, "endlessKeepAlive": 1, "endlessMoreData": 1, "frameFlood": 1, "loseAnswerOf": 5,
    "errorAnswerOf": 2, "nodeAccessDenied": 1,
    "sameChannelId": 3, "keepaliveBeforeCbor": 2, "ctap1ErrorsAsFrames": 1, "omitFields": 4,
    "announceTotalRPs": 2, "announceTotalCredentials": 2, "holdApdu": 3, "selectStatusWord": 1,
}
_DRAW_WEIGHT_TOTAL = 200

LATENCY_CLASSES = ("getInfo", "clientPin", "credMgmt", "vendor")


def choose_faults(rng: random.Random, transport: str) -> dict:
    """No fault, one, or now and then two, that apply to the transport."""
    faults: dict = {}
    for _ in range(2):
        draw = rng.randrange(_DRAW_WEIGHT_TOTAL)
        for name, weight in _WEIGHTS.items():
            if draw < weight:
                transports, choose = _FAULTS[name]
                if transport in transports:
                    faults[name] = choose(rng, transport)
                    if name == "frameFlood":
                        faults["frameFloodFromInit"] = rng.choice(FLOOD_STARTS)
                    if name == "holdApdu" and (hold_ms := rng.choice(HOLD_TIMES)) is not None:
                        faults["holdApduMs"] = hold_ms
                break
            draw -= weight
    return without_conflicts(faults)


def without_conflicts(faults: dict) -> dict:
    """The faults as the key file takes them: a total announced is not left out as well."""
    for announced, total in _TOTALS.items():
        if announced in faults and total in faults.get("omitFields", []):
            faults["omitFields"] = [name for name in faults["omitFields"] if name != total]
    return faults


def choose_latencies(rng: random.Random) -> dict:
    """Mostly none; otherwise a small default and now and then one slow command class."""
    if rng.random() < 0.6:
        return {}
    latencies = {"default": rng.randint(0, 30)}
    if rng.random() < 0.5:
        latencies[rng.choice(LATENCY_CLASSES)] = rng.randint(100, 600)
    return latencies


def worst_latency_ms(latencies: dict) -> int:
    return max(latencies.values(), default=0)
