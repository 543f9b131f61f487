"""The CTAP2 authenticator: decodes a command, runs it, encodes the answer.

Only what a credential manager needs is implemented: getInfo, clientPIN and
credential management (as 0x0A and as the preview command 0x41). Anything else
is answered with CTAP1_ERR_INVALID_COMMAND.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import cbor2

from . import cbor_text
from .client_pin import ClientPin
from .credential_management import CredentialManagement
from .ctap_commands import COMMAND_NAMES
from .ctap_status import CtapError, CtapStatus
from .keyfile import KeySpec

GET_INFO = 0x04
CLIENT_PIN = 0x06
CREDENTIAL_MANAGEMENT = 0x0A
CREDENTIAL_MANAGEMENT_PREVIEW = 0x41

MAX_MESSAGE_SIZE = 1200


@dataclass
class CtapRequest:
    """A decoded request; `error` is set when its CBOR could not be used."""

    command: int
    params: dict
    name: str
    latency_class: str
    error: Optional[CtapStatus] = None


def encode_response(status: CtapStatus, body: Optional[dict] = None) -> bytes:
    return bytes([status]) + (cbor_text.dumps(body) if body else b"")


class Authenticator:
    def __init__(self, spec: KeySpec, transport: str) -> None:
        self._spec = spec
        self._transport = transport
        self._client_pin = ClientPin(spec)
        self._credential_management = CredentialManagement(spec, self._client_pin)

    def power_up(self) -> None:
        self._client_pin.power_up()
        self._credential_management.end_enumeration()

    def decode(self, message: bytes) -> CtapRequest:
        if not message:
            return CtapRequest(0, {}, "empty", "default", CtapStatus.INVALID_LENGTH)
        command = message[0]
        name = COMMAND_NAMES.get(command, f"command0x{command:02x}")
        params: Any = {}
        error = None
        if len(message) > 1:
            try:
                params = cbor2.loads(message[1:])
            except (cbor2.CBORDecodeError, ValueError, TypeError):
                params, error = {}, CtapStatus.INVALID_CBOR
            if not isinstance(params, dict):
                params, error = {}, error or CtapStatus.CBOR_UNEXPECTED_TYPE
        latency_class = "default"
        if command == GET_INFO:
            latency_class = "getInfo"
        elif command == CLIENT_PIN:
            latency_class = "clientPin"
            name = f"clientPin.{ClientPin.subcommand_name(params)}"
        elif command in (CREDENTIAL_MANAGEMENT, CREDENTIAL_MANAGEMENT_PREVIEW):
            latency_class = "credMgmt"
            name = f"credMgmt.{CredentialManagement.subcommand_name(params)}"
        return CtapRequest(command, params, name, latency_class, error)

    def process(self, request: CtapRequest) -> bytes:
        """The response: a status byte, then CBOR when the command succeeded."""
        is_credential_management = request.command in (CREDENTIAL_MANAGEMENT, CREDENTIAL_MANAGEMENT_PREVIEW)
        if not (is_credential_management and CredentialManagement.continues_enumeration(request.params)):
            self._credential_management.end_enumeration()
        try:
            if request.error is not None:
                raise CtapError(request.error)
            if request.command == GET_INFO:
                body = self._get_info()
            elif request.command == CLIENT_PIN:
                body = self._client_pin.handle(request.params)
            elif is_credential_management:
                body = self._credential_management.handle(request.params)
            else:
                raise CtapError(CtapStatus.INVALID_COMMAND)
        except CtapError as error:
            return encode_response(error.status)
        return encode_response(CtapStatus.OK, body)

    def _get_info(self) -> dict:
        options = {"rk": True, "up": True, "plat": False,
                   "clientPin": self._spec.pin is not None,
                   "credMgmt": True, "credentialMgmtPreview": True, "pinUvAuthToken": True}
        return {
            0x01: ["U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"],
            0x03: self._spec.aaguid,
            0x04: options,
            0x05: MAX_MESSAGE_SIZE,
            0x06: self._client_pin.protocol_versions,
            0x07: 8,
            0x08: 128,
            0x09: ["usb"] if self._transport == "hid" else ["nfc"],
            0x0E: self._spec.firmware_version,
        }
