"""The simulated key sets of the benchmarks, as key files for the runner.

Every key is a maker's HID key with PIN "123456" and the latencies of
`latency_model`.
"""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

from latency_model import LATENCY_MS

PIN = "123456"
CREDENTIALS_PER_RELYING_PARTY = 2


def relying_party_id(index: int) -> str:
    return f"rp{index:02d}.example.com"


def _credential(rp_index: int, user_index: int) -> dict:
    name = f"user{user_index}@{relying_party_id(rp_index)}"
    return {
        "rpId": relying_party_id(rp_index),
        "rpName": f"Relying party {rp_index}",
        "userId": hashlib.sha256(b"user:" + name.encode()).hexdigest()[:16],
        "userName": name,
        "displayName": f"User {user_index} of relying party {rp_index}",
        "credentialId": hashlib.sha256(b"credential:" + name.encode()).hexdigest(),
    }


def credentials(relying_parties: int, per_relying_party: int = CREDENTIALS_PER_RELYING_PARTY) -> list[dict]:
    return [_credential(rp, user) for rp in range(relying_parties) for user in range(per_relying_party)]


def makers_hid_key(serial: int, key_credentials: list[dict], latency: bool = True) -> dict:
    return {
        "transport": "hid",
        "vendorId": "maker",
        "productId": 4660,
        "manufacturer": "Zelva",
        "product": "PlovrinMFA",
        "serial": serial,
        "firmwareVersion": 7,
        "aaguid": f"5a656c76612d706c6f7672696e{serial:06x}",
        "pin": PIN,
        "maxCredentials": max(25, len(key_credentials)),
        "credentials": key_credentials,
        "latencyMs": dict(LATENCY_MS) if latency else {"default": 0},
    }


def attached_keys(count: int, readers: int = 0) -> dict:
    """`count` maker's keys with two credentials each; a PC/SC service with
    `readers` empty readers, or none at all for 0."""
    return {"readers": readers,
            "keys": [makers_hid_key(1000 + index, credentials(1)) for index in range(count)]}


# How many of the maker's keys in unanswering_keys() never finish answering.
SILENT_MAKERS_KEYS = 6


def unanswering_keys() -> dict:
    """One maker's key that answers, beside keys that never finish answering: maker's keys and a
    maker's token that keep answering getInfo with keep-alives, and another maker's key that never
    answers INIT. Only the first is listed."""
    keep_alive = {"faults": {"endlessKeepAlive": "getInfo"}}
    token = {field: value for field, value in makers_hid_key(1002, []).items()
             if field not in ("vendorId", "productId", "manufacturer", "product")}
    token.update(transport="pcsc", slot=0, atrName="maker", **keep_alive)
    silent_hid_keys = [dict(makers_hid_key(1010 + index, []), **keep_alive)
                       for index in range(SILENT_MAKERS_KEYS - 1)]
    return {"readers": 2,
            "keys": [makers_hid_key(1000, credentials(1)), *silent_hid_keys,
                     dict(makers_hid_key(1003, []), vendorId=0x1209, manufacturer="Other", product="Other Key",
                          faults={"noInitReply": True}),
                     token]}


def key_with_relying_parties(relying_parties: int, latency: bool = True) -> dict:
    """One maker's key with `relying_parties` relying parties of two credentials
    each; without `latency` it answers at once."""
    return {"readers": 0,
            "keys": [makers_hid_key(2000 + relying_parties, credentials(relying_parties), latency)]}


def write_key_file(key_set: dict, path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(key_set, indent=1) + "\n")
    return path
