"""The maker's vendor command: GET DATA of the serial number, and its faults.

`00 CA 01 81 08` answers the serial number, most significant byte first, and
9000. The vendor faults of the key file replace or reshape that answer.
"""

from __future__ import annotations

from .iso7816 import (SW_CLA_NOT_SUPPORTED, SW_DATA_NOT_FOUND, SW_INS_NOT_SUPPORTED, SW_OK,
                      SW_WRONG_LENGTH, ApduError, parse_apdu, status_word)
from .keyfile import KeySpec

INS_GET_DATA = 0xCA
SERIAL_NUMBER_TAG = (0x01, 0x81)
DEFAULT_SERIAL_LENGTH = 4


def is_vendor_apdu(raw_apdu: bytes) -> bool:
    """Whether a plain APDU to a token is the vendor command (GET DATA)."""
    return len(raw_apdu) >= 4 and raw_apdu[0] == 0x00 and raw_apdu[1] == INS_GET_DATA


def command_name(raw_apdu: bytes) -> str:
    if len(raw_apdu) >= 4 and raw_apdu[1] == INS_GET_DATA and tuple(raw_apdu[2:4]) == SERIAL_NUMBER_TAG:
        return "getSerial"
    return f"ins0x{raw_apdu[1]:02x}" if len(raw_apdu) >= 2 else "malformed"


class VendorApplet:
    def __init__(self, spec: KeySpec) -> None:
        self._spec = spec

    def respond(self, raw_apdu: bytes) -> bytes:
        """The whole response APDU: data, SW1, SW2."""
        faults = self._spec.faults
        if faults.vendorReplyHex is not None:
            return bytes.fromhex(faults.vendorReplyHex)
        if faults.vendorStatusWord is not None:
            return status_word(faults.vendorStatusWord)
        try:
            apdu = parse_apdu(raw_apdu)
        except ApduError:
            return status_word(SW_WRONG_LENGTH)
        if apdu.cla != 0x00:
            return status_word(SW_CLA_NOT_SUPPORTED)
        if apdu.ins != INS_GET_DATA:
            return status_word(SW_INS_NOT_SUPPORTED)
        if (apdu.p1, apdu.p2) != SERIAL_NUMBER_TAG:
            return status_word(SW_DATA_NOT_FOUND)
        return self._serial_bytes() + status_word(SW_OK)

    def _serial_bytes(self) -> bytes:
        serial = self._spec.serial
        length = self._spec.faults.vendorReplyLength
        if length is None:
            length = max(DEFAULT_SERIAL_LENGTH, (serial.bit_length() + 7) // 8)
        return (serial % (1 << (8 * length))).to_bytes(length, "big")
