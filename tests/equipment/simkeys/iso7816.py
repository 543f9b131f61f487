"""ISO/IEC 7816-4 command APDUs (short and extended) and status words."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

SW_OK = 0x9000
SW_WRONG_LENGTH = 0x6700
SW_CONDITIONS_NOT_SATISFIED = 0x6985
SW_KEEP_ALIVE = 0x9100         # NFCCTAP: the authenticator is still at work
SW_FILE_NOT_FOUND = 0x6A82
SW_DATA_NOT_FOUND = 0x6A88
SW_INS_NOT_SUPPORTED = 0x6D00
SW_CLA_NOT_SUPPORTED = 0x6E00
SW1_MORE_DATA = 0x61


class ApduError(ValueError):
    """A command APDU whose length fields do not match its size."""


@dataclass(frozen=True)
class CommandApdu:
    cla: int
    ins: int
    p1: int
    p2: int
    data: bytes
    le: Optional[int]  # bytes expected; None when absent
    extended: bool

    @property
    def chained(self) -> bool:
        return bool(self.cla & 0x10)


def status_word(sw: int) -> bytes:
    return sw.to_bytes(2, "big")


def parse_apdu(raw: bytes) -> CommandApdu:
    """Decodes the four ISO cases, short and extended."""
    if len(raw) < 4:
        raise ApduError("an APDU has at least 4 bytes")
    cla, ins, p1, p2 = raw[:4]
    body = raw[4:]
    if not body:
        return CommandApdu(cla, ins, p1, p2, b"", None, False)
    if len(body) == 1:
        return CommandApdu(cla, ins, p1, p2, b"", body[0] or 256, False)
    if body[0] == 0 and len(body) >= 3:
        return _parse_extended(cla, ins, p1, p2, body)
    length = body[0]
    if len(body) == 1 + length:
        return CommandApdu(cla, ins, p1, p2, body[1:], None, False)
    if len(body) == 2 + length:
        return CommandApdu(cla, ins, p1, p2, body[1:-1], body[-1] or 256, False)
    raise ApduError("short APDU length mismatch")


def _parse_extended(cla: int, ins: int, p1: int, p2: int, body: bytes) -> CommandApdu:
    if len(body) == 3:
        return CommandApdu(cla, ins, p1, p2, b"", int.from_bytes(body[1:3], "big") or 65536, True)
    length = int.from_bytes(body[1:3], "big")
    if length == 0:
        raise ApduError("extended APDU with Lc 0")
    if len(body) == 3 + length:
        return CommandApdu(cla, ins, p1, p2, body[3:], None, True)
    if len(body) == 5 + length:
        return CommandApdu(cla, ins, p1, p2, body[3:-2], int.from_bytes(body[-2:], "big") or 65536, True)
    raise ApduError("extended APDU length mismatch")
