"""The U2F (CTAP1) message set, as far as a credential manager touches it.

Only VERSION is answered; registration and authentication are not simulated.
"""

from __future__ import annotations

from .iso7816 import (SW_CLA_NOT_SUPPORTED, SW_INS_NOT_SUPPORTED, SW_OK, SW_WRONG_LENGTH, ApduError, parse_apdu,
                      status_word)

U2F_VERSION = b"U2F_V2"
INS_VERSION = 0x03


def respond_u2f(raw_apdu: bytes) -> bytes:
    try:
        apdu = parse_apdu(raw_apdu)
    except ApduError:
        return status_word(SW_WRONG_LENGTH)
    if apdu.cla != 0x00:
        return status_word(SW_CLA_NOT_SUPPORTED)
    if apdu.ins == INS_VERSION:
        return U2F_VERSION + status_word(SW_OK)
    return status_word(SW_INS_NOT_SUPPORTED)
