"""Answers-to-reset of the simulated tokens.

Both kinds announce T=0 and T=1 (TD1 = 0x80, TD2 = 0x01) and end with a check
byte. The maker's tokens carry, as historical bytes, the category indicator
0x80 and one COMPACT-TLV object of tag 5, length 13: the product name.
"""

from __future__ import annotations

from functools import reduce
from typing import Optional

from .keyfile import BuildSettings, KeySpec

TS_DIRECT = 0x3B
MAKER_NAME_HEADER = bytes([0x80, 0x5D])
# A foreign token: card capabilities, then six bytes of issuer's data.
FOREIGN_HISTORICAL_BYTES = bytes([0x80, 0x73, 0xC0, 0x21, 0xC0, 0x56]) + b"ForKey"


def build_atr(historical: bytes) -> bytes:
    if not 0 < len(historical) <= 15:
        raise ValueError("an ATR carries 1 to 15 historical bytes")
    body = bytes([0x80 | len(historical), 0x80, 0x01]) + historical
    check = reduce(lambda a, b: a ^ b, body, 0)
    return bytes([TS_DIRECT]) + body + bytes([check])


def maker_atr(product_name: bytes) -> bytes:
    return build_atr(MAKER_NAME_HEADER + product_name)


def token_atr(spec: KeySpec, settings: BuildSettings) -> bytes:
    if spec.faults.atrHex is not None:
        return bytes.fromhex(spec.faults.atrHex)
    name: Optional[bytes] = spec.resolved_atr_name(settings)
    return maker_atr(name) if name is not None else build_atr(FOREIGN_HISTORICAL_BYTES)
