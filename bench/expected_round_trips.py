"""The round trips the first screen and a credential listing call for, from how each side is built.

For a listing, the program makes sure the key is still the key that was listed: its
serial number over the vendor channel (INIT, vendor command), which is closed again
before libfido2 opens the key (INIT, getInfo) and reads its AAGUID (getInfo). Then it
lists the relying parties with the PIN, then the credentials of each relying party
with the PIN. libfido2 gets a
fresh PIN token for each PIN-taking call: a key agreement, then the token with
the credential-management permission.

The peer, fido2-token, is one process per call: `-L -r`, then `-L -k RP`
for each relying party; each opens the key and takes the PIN.
"""

from __future__ import annotations

from collections import Counter

from round_trips import INIT

KEY_AGREEMENT = "clientPin.getKeyAgreement"
PIN_TOKEN = "clientPin.getPinUvAuthTokenUsingPinWithPermissions"


def _open() -> Counter:
    return Counter({INIT: 1, "getInfo": 1})


def _pin_token() -> Counter:
    return Counter({KEY_AGREEMENT: 1, PIN_TOKEN: 1})


def _relying_parties(count: int) -> Counter:
    return _pin_token() + Counter({"credMgmt.enumerateRPsBegin": 1,
                                   "credMgmt.enumerateRPsGetNextRP": count - 1})


def _credentials(count: int) -> Counter:
    return _pin_token() + Counter({"credMgmt.enumerateCredentialsBegin": 1,
                                   "credMgmt.enumerateCredentialsGetNextCredential": count - 1})


def _plain(counter: Counter) -> dict:
    return {name: count for name, count in sorted(counter.items()) if count}


def _identity_check() -> Counter:
    return Counter({"getInfo": 1, INIT: 1, "vendor.getSerial": 1})


def program_listing(relying_parties: int, per_relying_party: int) -> dict:
    total = _open() + _identity_check() + _relying_parties(relying_parties)
    for _ in range(relying_parties):
        total += _credentials(per_relying_party)
    return _plain(total)


def first_screen(keys: int) -> dict:
    """Per key, one open by libfido2 (INIT, getInfo) that reads the authenticator
    information (getInfo) and the PIN state (getPINRetries), then, once libfido2 has
    closed the key, the vendor command on the program's own channel (INIT, vendor)."""
    per_key = (_open() + Counter({"getInfo": 1, "clientPin.getPINRetries": 1})
               + Counter({INIT: 1, "vendor.getSerial": 1}))
    return _plain(Counter({name: count * keys for name, count in per_key.items()}))


def peer_listing(relying_parties: int, per_relying_party: int) -> dict:
    total = _open() + _relying_parties(relying_parties)
    for _ in range(relying_parties):
        total += _open() + _credentials(per_relying_party)
    return _plain(total)
