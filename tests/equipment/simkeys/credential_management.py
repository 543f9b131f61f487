"""authenticatorCredentialManagement over the key's resident credentials.

Relying parties are reported in the order of their first credential in the key
file, credentials in file order. The enumeration cursors are dropped by any
other command, as the GetNext subcommands must follow their Begin directly.

Faults: omitFields leaves fields out of every answer (answer_fields.py; a
relying party without its id keeps a name: its rpName, else its id as name);
announceTotalRPs and announceTotalCredentials make a Begin announce that
total, whatever the key holds, while the GetNext subcommands still give only
what it holds (and NOT_ALLOWED past its last).
"""

from __future__ import annotations

import hashlib
from typing import Any, Optional

import cbor2
from cryptography.hazmat.primitives.asymmetric import ec

from .answer_fields import (CRED_PROTECT, CREDENTIAL_ID, PUBLIC_KEY, RP, RP_ID_HASH, TOTAL_CREDENTIALS, TOTAL_RPS,
                            USER, leave_out)
from .cbor_text import RawText
from .client_pin import PERMISSION_CREDENTIAL_MANAGEMENT, ClientPin
from .ctap_commands import CREDENTIAL_MANAGEMENT_SUBCOMMANDS, subcommand_name
from .ctap_status import CtapError, CtapStatus
from .keyfile import CredentialSpec, KeySpec
from .pin_protocols import cose_public_key

COSE_ALG_ES256 = -7
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

CONTINUING_SUBCOMMANDS = (0x03, 0x05)

# Request map keys and subcommand parameter keys.
SUBCOMMAND, SUBCOMMAND_PARAMS, PROTOCOL, PIN_UV_AUTH_PARAM = 0x01, 0x02, 0x03, 0x04
PARAM_RP_ID_HASH, PARAM_CREDENTIAL_ID = 0x01, 0x02
# Response map keys (the others in answer_fields.py).
EXISTING_COUNT, REMAINING_COUNT = 0x01, 0x02


def rp_id_hash(rp_id: bytes) -> bytes:
    return hashlib.sha256(rp_id).digest()


def credential_public_key(credential_id: bytes) -> dict[int, Any]:
    """A P-256 public key that stays the same for a credential id across runs."""
    seed = int.from_bytes(hashlib.sha256(b"simkeys credential key" + credential_id).digest(), "big")
    private_key = ec.derive_private_key(seed % (P256_ORDER - 1) + 1, ec.SECP256R1())
    return cose_public_key(private_key.public_key(), COSE_ALG_ES256)


class CredentialManagement:
    def __init__(self, spec: KeySpec, client_pin: ClientPin) -> None:
        self._spec = spec
        self._client_pin = client_pin
        self._pending_rps: list[bytes] = []
        self._pending_credentials: list[CredentialSpec] = []

    @staticmethod
    def subcommand_name(params: dict) -> str:
        return subcommand_name(CREDENTIAL_MANAGEMENT_SUBCOMMANDS, params.get(SUBCOMMAND))

    @staticmethod
    def continues_enumeration(params: dict) -> bool:
        return params.get(SUBCOMMAND) in CONTINUING_SUBCOMMANDS

    def end_enumeration(self) -> None:
        self._pending_rps = []
        self._pending_credentials = []

    def handle(self, params: dict) -> dict:
        subcommand = params.get(SUBCOMMAND)
        if subcommand is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        if subcommand == 0x03:
            return self._next_rp()
        if subcommand == 0x05:
            return self._next_credential()
        self.end_enumeration()
        sub_params = params.get(SUBCOMMAND_PARAMS)
        if sub_params is not None and not isinstance(sub_params, dict):
            raise CtapError(CtapStatus.CBOR_UNEXPECTED_TYPE)
        message = bytes([subcommand]) + (cbor2.dumps(sub_params, canonical=True) if sub_params is not None else b"")
        handlers = {0x01: self._metadata, 0x02: self._begin_rps,
                    0x04: self._begin_credentials, 0x06: self._delete}
        handler = handlers.get(subcommand)
        if handler is None:
            raise CtapError(CtapStatus.INVALID_SUBCOMMAND)
        return handler(params, sub_params or {}, message)

    def _authorize(self, params: dict, message: bytes, rp_hash: Optional[bytes] = None, any_rp: bool = False) -> None:
        self._client_pin.check_token(params.get(PROTOCOL), params.get(PIN_UV_AUTH_PARAM), message,
                                     PERMISSION_CREDENTIAL_MANAGEMENT, rp_id_hash=rp_hash, any_rp=any_rp)

    def _metadata(self, params: dict, sub_params: dict, message: bytes) -> dict:
        self._authorize(params, message, any_rp=True)
        count = len(self._spec.credentials)
        return {EXISTING_COUNT: count, REMAINING_COUNT: max(0, self._spec.max_credentials - count)}

    def _begin_rps(self, params: dict, sub_params: dict, message: bytes) -> dict:
        self._authorize(params, message, any_rp=True)
        rp_ids = list(dict.fromkeys(c.rp_id for c in self._spec.credentials))
        if not rp_ids:
            raise CtapError(CtapStatus.NO_CREDENTIALS)
        self._pending_rps = rp_ids[1:]
        announced = self._spec.faults.announceTotalRPs
        total = len(rp_ids) if announced is None else announced
        return self._as_sent({**self._rp_entry(rp_ids[0]), TOTAL_RPS: total})

    def _next_rp(self) -> dict:
        if not self._pending_rps:
            self.end_enumeration()
            raise CtapError(CtapStatus.NOT_ALLOWED)
        return self._as_sent(self._rp_entry(self._pending_rps.pop(0)))

    def _begin_credentials(self, params: dict, sub_params: dict, message: bytes) -> dict:
        wanted_hash = sub_params.get(PARAM_RP_ID_HASH)
        if wanted_hash is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        self._authorize(params, message, rp_hash=wanted_hash)
        credentials = [c for c in self._spec.credentials if rp_id_hash(c.rp_id) == wanted_hash]
        if not credentials:
            raise CtapError(CtapStatus.NO_CREDENTIALS)
        self._pending_credentials = credentials[1:]
        announced = self._spec.faults.announceTotalCredentials
        total = len(credentials) if announced is None else announced
        return self._as_sent({**self._credential_entry(credentials[0]), TOTAL_CREDENTIALS: total})

    def _next_credential(self) -> dict:
        if not self._pending_credentials:
            self.end_enumeration()
            raise CtapError(CtapStatus.NOT_ALLOWED)
        return self._as_sent(self._credential_entry(self._pending_credentials.pop(0)))

    def _as_sent(self, answer: dict) -> dict:
        """The answer without the fields the key is told to leave out."""
        return leave_out(answer, self._spec.faults.omitFields or ())

    def _delete(self, params: dict, sub_params: dict, message: bytes) -> dict:
        descriptor = sub_params.get(PARAM_CREDENTIAL_ID)
        if descriptor is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        credential_id = descriptor.get("id") if isinstance(descriptor, dict) else None
        if not isinstance(credential_id, bytes):
            raise CtapError(CtapStatus.INVALID_PARAMETER)
        credential = next((c for c in self._spec.credentials if c.credential_id == credential_id), None)
        # An unknown credential has no relying party to match the token's: NO_CREDENTIALS.
        self._authorize(params, message, rp_hash=rp_id_hash(credential.rp_id) if credential else None)
        if credential is None:
            raise CtapError(CtapStatus.NO_CREDENTIALS)
        self._spec.credentials.remove(credential)
        return {}

    def _rp_entry(self, rp_id: bytes) -> dict:
        rp = {"id": RawText(rp_id)}
        name = next((c.rp_name for c in self._spec.credentials if c.rp_id == rp_id and c.rp_name), None)
        if name is None and "rp.id" in (self._spec.faults.omitFields or ()):
            name = rp_id   # a relying party without its id still says something
        if name:
            rp["name"] = RawText(name)
        return {RP: rp, RP_ID_HASH: rp_id_hash(rp_id)}

    @staticmethod
    def _credential_entry(credential: CredentialSpec) -> dict:
        user: dict[str, Any] = {"id": credential.user_id}
        if credential.user_name is not None:
            user["name"] = RawText(credential.user_name)
        if credential.display_name is not None:
            user["displayName"] = RawText(credential.display_name)
        entry = {USER: user,
                 CREDENTIAL_ID: {"id": credential.credential_id, "type": "public-key"},
                 PUBLIC_KEY: credential_public_key(credential.credential_id)}
        if credential.cred_protect is not None:
            entry[CRED_PROTECT] = credential.cred_protect
        return entry
