"""authenticatorClientPIN: the PIN, its retry counters and the PIN token.

The retry counter is part of the key's persistent state (it lives in the key
spec and survives a replug); the count of consecutive mismatches, the key
agreement key pairs and the PIN token are lost at power-up, as on a real key.

The mismatch that takes the counter to 0 answers PIN_BLOCKED, as CTAP 2.1
says; a key whose `pinBlockedAnswer` is "pinInvalid" answers it as a CTAP 2.0
key does, like any other mismatch (PIN_INVALID, or PIN_AUTH_BLOCKED when it is
the third in a row). Every later attempt answers PIN_BLOCKED either way.
"""

from __future__ import annotations

import hashlib
import hmac
import os
from dataclasses import dataclass
from typing import Any, Optional

from .ctap_commands import CLIENT_PIN_SUBCOMMANDS, subcommand_name
from .ctap_status import CtapError, CtapStatus
from .keyfile import MAX_PIN_RETRIES, KeySpec
from .pin_protocols import PinProtocol, make_pin_protocols

MISMATCHES_BEFORE_POWER_CYCLE = 3
PIN_HASH_LENGTH = 16
PADDED_PIN_LENGTH = 64
MIN_PIN_LENGTH = 4

PERMISSION_MAKE_CREDENTIAL = 0x01
PERMISSION_GET_ASSERTION = 0x02
PERMISSION_CREDENTIAL_MANAGEMENT = 0x04
SUPPORTED_PERMISSIONS = PERMISSION_MAKE_CREDENTIAL | PERMISSION_GET_ASSERTION | PERMISSION_CREDENTIAL_MANAGEMENT

# Request and response map keys.
PROTOCOL, SUBCOMMAND, KEY_AGREEMENT, PIN_UV_AUTH_PARAM = 0x01, 0x02, 0x03, 0x04
NEW_PIN_ENC, PIN_HASH_ENC, PERMISSIONS, RP_ID = 0x05, 0x06, 0x09, 0x0A
RESULT_KEY_AGREEMENT, RESULT_TOKEN, RESULT_RETRIES, RESULT_POWER_CYCLE = 0x01, 0x02, 0x03, 0x04


@dataclass(frozen=True)
class PinToken:
    value: bytes
    protocol: int
    permissions: int
    rp_id: Optional[bytes]


def _pin_hash(pin: str) -> bytes:
    return hashlib.sha256(pin.encode()).digest()[:PIN_HASH_LENGTH]


class ClientPin:
    def __init__(self, spec: KeySpec) -> None:
        self._spec = spec
        self._protocols = make_pin_protocols()
        self._mismatches = 0
        self._token: Optional[PinToken] = None

    @property
    def protocol_versions(self) -> list[int]:
        return list(self._protocols)

    def power_up(self) -> None:
        for protocol in self._protocols.values():
            protocol.regenerate()
        self._mismatches = 0
        self._token = None

    @staticmethod
    def subcommand_name(params: dict) -> str:
        return subcommand_name(CLIENT_PIN_SUBCOMMANDS, params.get(SUBCOMMAND))

    def handle(self, params: dict) -> dict:
        handlers = {
            0x01: self._get_pin_retries,
            0x02: self._get_key_agreement,
            0x03: self._set_pin,
            0x04: self._change_pin,
            0x05: self._get_pin_token,
            0x09: self._get_pin_token_with_permissions,
        }
        subcommand = params.get(SUBCOMMAND)
        if subcommand is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        handler = handlers.get(subcommand)
        if handler is None:
            raise CtapError(CtapStatus.INVALID_SUBCOMMAND)
        return handler(params)

    def check_token(self, params_protocol: Any, auth_param: Any, message: bytes,
                    permission: int, rp_id_hash: Optional[bytes] = None, any_rp: bool = False) -> None:
        """Checks a pinUvAuthParam over `message` against the current token.

        `rp_id_hash` is the hash of the relying party the command touches (a
        key knows no more of it); `any_rp` marks a command that touches all of
        them, which a token bound to one relying party may not run.
        """
        if auth_param is None:
            raise CtapError(CtapStatus.PUAT_REQUIRED)
        protocol = self._protocol(params_protocol)
        token = self._token
        if token is None or token.protocol != protocol.version \
                or not protocol.verify(token.value, message, auth_param):
            raise CtapError(CtapStatus.PIN_AUTH_INVALID)
        if not token.permissions & permission:
            raise CtapError(CtapStatus.PIN_AUTH_INVALID)
        if token.rp_id is not None and (any_rp or (rp_id_hash is not None
                                                   and rp_id_hash != hashlib.sha256(token.rp_id).digest())):
            raise CtapError(CtapStatus.PIN_AUTH_INVALID)

    def _protocol(self, version: Any) -> PinProtocol:
        if version is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        protocol = self._protocols.get(version) if isinstance(version, int) else None
        if protocol is None:
            raise CtapError(CtapStatus.INVALID_PARAMETER)
        return protocol

    def _get_pin_retries(self, params: dict) -> dict:
        return {RESULT_RETRIES: self._spec.pin_retries,
                RESULT_POWER_CYCLE: self._mismatches >= MISMATCHES_BEFORE_POWER_CYCLE}

    def _get_key_agreement(self, params: dict) -> dict:
        return {RESULT_KEY_AGREEMENT: self._protocol(params.get(PROTOCOL)).key_agreement()}

    def _set_pin(self, params: dict) -> dict:
        protocol = self._protocol(params.get(PROTOCOL))
        new_pin_enc, auth_param = params.get(NEW_PIN_ENC), params.get(PIN_UV_AUTH_PARAM)
        if KEY_AGREEMENT not in params or new_pin_enc is None or auth_param is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        if self._spec.pin is not None:
            raise CtapError(CtapStatus.NOT_ALLOWED)
        secret = protocol.shared_secret(params[KEY_AGREEMENT])
        if not isinstance(new_pin_enc, bytes) or not protocol.verify(secret, new_pin_enc, auth_param):
            raise CtapError(CtapStatus.PIN_AUTH_INVALID)
        self._store_new_pin(protocol, secret, new_pin_enc)
        return {}

    def _change_pin(self, params: dict) -> dict:
        protocol = self._protocol(params.get(PROTOCOL))
        new_pin_enc, pin_hash_enc = params.get(NEW_PIN_ENC), params.get(PIN_HASH_ENC)
        auth_param = params.get(PIN_UV_AUTH_PARAM)
        if KEY_AGREEMENT not in params or new_pin_enc is None or pin_hash_enc is None or auth_param is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        self._check_pin_usable()
        secret = protocol.shared_secret(params[KEY_AGREEMENT])
        if not isinstance(new_pin_enc, bytes) or not isinstance(pin_hash_enc, bytes) \
                or not protocol.verify(secret, new_pin_enc + pin_hash_enc, auth_param):
            raise CtapError(CtapStatus.PIN_AUTH_INVALID)
        self._verify_pin_hash(protocol, secret, pin_hash_enc)
        self._store_new_pin(protocol, secret, new_pin_enc)
        return {}

    def _get_pin_token(self, params: dict) -> dict:
        return self._issue_token(params, PERMISSION_MAKE_CREDENTIAL | PERMISSION_GET_ASSERTION, None)

    def _get_pin_token_with_permissions(self, params: dict) -> dict:
        permissions, rp_id = params.get(PERMISSIONS), params.get(RP_ID)
        if permissions is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        if not isinstance(permissions, int) or permissions == 0 \
                or (rp_id is not None and not isinstance(rp_id, str)):
            raise CtapError(CtapStatus.INVALID_PARAMETER)
        if permissions & ~SUPPORTED_PERMISSIONS:
            raise CtapError(CtapStatus.UNAUTHORIZED_PERMISSION)
        return self._issue_token(params, permissions, rp_id.encode() if rp_id is not None else None)

    def _issue_token(self, params: dict, permissions: int, rp_id: Optional[bytes]) -> dict:
        protocol = self._protocol(params.get(PROTOCOL))
        pin_hash_enc = params.get(PIN_HASH_ENC)
        if KEY_AGREEMENT not in params or pin_hash_enc is None:
            raise CtapError(CtapStatus.MISSING_PARAMETER)
        self._check_pin_usable()
        secret = protocol.shared_secret(params[KEY_AGREEMENT])
        self._verify_pin_hash(protocol, secret, pin_hash_enc)
        self._token = PinToken(os.urandom(32), protocol.version, permissions, rp_id)
        return {RESULT_TOKEN: protocol.encrypt(secret, self._token.value)}

    def _check_pin_usable(self) -> None:
        if self._spec.pin is None:
            raise CtapError(CtapStatus.PIN_NOT_SET)
        if self._spec.pin_retries == 0:
            raise CtapError(CtapStatus.PIN_BLOCKED)
        if self._mismatches >= MISMATCHES_BEFORE_POWER_CYCLE:
            raise CtapError(CtapStatus.PIN_AUTH_BLOCKED)

    def _verify_pin_hash(self, protocol: PinProtocol, secret: bytes, pin_hash_enc: Any) -> None:
        """Counts one attempt, then compares; a match restores every counter."""
        assert self._spec.pin is not None
        self._spec.pin_retries -= 1
        try:
            pin_hash = protocol.decrypt(secret, pin_hash_enc) if isinstance(pin_hash_enc, bytes) else b""
        except CtapError:
            pin_hash = b""
        if not hmac.compare_digest(pin_hash, _pin_hash(self._spec.pin)):
            protocol.regenerate()
            self._mismatches += 1
            self._token = None
            raise CtapError(self._mismatch_status())
        self._mismatches = 0
        self._spec.pin_retries = MAX_PIN_RETRIES

    def _mismatch_status(self) -> CtapStatus:
        if self._spec.pin_retries == 0 and self._spec.pin_blocked_answer == "pinBlocked":
            return CtapStatus.PIN_BLOCKED
        if self._mismatches >= MISMATCHES_BEFORE_POWER_CYCLE:
            return CtapStatus.PIN_AUTH_BLOCKED
        return CtapStatus.PIN_INVALID

    def _store_new_pin(self, protocol: PinProtocol, secret: bytes, new_pin_enc: bytes) -> None:
        padded = protocol.decrypt(secret, new_pin_enc)
        if len(padded) != PADDED_PIN_LENGTH:
            raise CtapError(CtapStatus.PIN_POLICY_VIOLATION)
        pin_bytes = padded.rstrip(b"\0")
        try:
            pin = pin_bytes.decode()
        except UnicodeDecodeError:
            raise CtapError(CtapStatus.PIN_POLICY_VIOLATION) from None
        if len(pin) < MIN_PIN_LENGTH:
            raise CtapError(CtapStatus.PIN_POLICY_VIOLATION)
        self._spec.pin = pin
        self._spec.pin_retries = MAX_PIN_RETRIES
        self._token = None
