"""The fields of a credential-management answer that a key can be told to leave out (the fault omitFields).

Each has a name: a member of the answer map by what CTAP calls it ("rp" is map
key 0x03, "totalRPs" 0x05, ...), or a member of the map inside it ("rp.id",
"user.name", "credentialID.id", the `id` inside the credential descriptor).
"""

from __future__ import annotations

from typing import Iterable

# Answer map keys.
RP, RP_ID_HASH, TOTAL_RPS = 0x03, 0x04, 0x05
USER, CREDENTIAL_ID, PUBLIC_KEY, TOTAL_CREDENTIALS, CRED_PROTECT = 0x06, 0x07, 0x08, 0x09, 0x0A

ANSWER_MEMBERS = {
    "rp": RP, "rpIDHash": RP_ID_HASH, "totalRPs": TOTAL_RPS, "user": USER, "credentialID": CREDENTIAL_ID,
    "publicKey": PUBLIC_KEY, "totalCredentials": TOTAL_CREDENTIALS, "credProtect": CRED_PROTECT,
}
INNER_MEMBERS = {
    "rp.id": (RP, "id"), "rp.name": (RP, "name"),
    "user.id": (USER, "id"), "user.name": (USER, "name"), "user.displayName": (USER, "displayName"),
    "credentialID.id": (CREDENTIAL_ID, "id"),
}
OMITTABLE_FIELDS = (*ANSWER_MEMBERS, *INNER_MEMBERS)


def leave_out(answer: dict, omitted: Iterable[str]) -> dict:
    """The answer without the named fields (those it does not hold are no matter)."""
    omitted = set(omitted)
    result = {key: dict(value) if isinstance(value, dict) else value for key, value in answer.items()}
    for name, (outer, inner) in INNER_MEMBERS.items():
        if name in omitted and isinstance(result.get(outer), dict):
            result[outer].pop(inner, None)
    for name, key in ANSWER_MEMBERS.items():
        if name in omitted:
            result.pop(key, None)
    return result
