"""The token's ISO 7816 side: what a reader's APDUs reach.

The FIDO applet answers SELECT with its version string and takes CTAP messages
as NFCCTAP_MSG, chained in short APDUs (CLA bit 0x10) or whole in an extended
one; answers longer than Le come out in pieces through 61xx and GET RESPONSE.
GET DATA is the maker's vendor command and works with or without the applet
selected. A CTAP command counts as served when the last piece of its answer
has gone out. A command whose answer the fault loseAnswerOf takes is carried
out, and its answer marked lost: the card then leaves the reader instead of
answering (vpcd cannot leave a command unanswered).

A card with the fault holdApdu does not answer the APDUs of a class for
holdApduMs milliseconds, or, without holdApduMs, until it leaves the reader
(the serving task is cancelled) or the fault is taken away. The class of an
APDU: "select" (SELECT of the FIDO applet), "vendor" (GET DATA), a CTAP
command class for the NFCCTAP_MSG that completes such a command and for the
GET RESPONSEs and polls of its answer; "any" holds every APDU. pcscd and vpcd
have no time-out: the host's SCardTransmit waits as long.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import Optional

from .iso7816 import (SW1_MORE_DATA, SW_CONDITIONS_NOT_SATISFIED, SW_FILE_NOT_FOUND, SW_INS_NOT_SUPPORTED,
                      SW_KEEP_ALIVE, SW_OK, SW_WRONG_LENGTH, ApduError, CommandApdu, parse_apdu, status_word)
from .ctap_commands import COMMAND_CLASSES, VENDOR_CLASS
from .simulated_key import SimulatedKey
from .u2f import U2F_VERSION, respond_u2f
from .vendor import is_vendor_apdu

FIDO_AID = bytes.fromhex("A0000006472F0001")
FIDO2_VERSION = b"FIDO_2_0"
INS_SELECT = 0xA4
INS_GET_RESPONSE = 0xC0
INS_NFCCTAP_MSG = 0x10
INS_NFCCTAP_GETRESPONSE = 0x11
CLA_PROPRIETARY = 0x80
CLA_CHAINING = 0x10
U2F_INSTRUCTIONS = (0x01, 0x02, 0x03)
SELECT_CLASS = "select"


@dataclass(frozen=True)
class CardAnswer:
    """The response APDU; whether it completes a command the key counts as served; whether it is lost."""

    response: bytes
    served: bool = False
    lost: bool = False


class CardFrontEnd:
    def __init__(self, key: SimulatedKey) -> None:
        self._key = key
        self._selected = False
        self._chain = bytearray()
        self._pending = b""
        self._endless: Optional[bytes] = None   # the status word a command without end answers
        self._answer_class: Optional[str] = None   # the class of the command whose answer is pending

    def power_off(self) -> None:
        """What a card loses with its power: the selection and any half-done exchange."""
        self._selected = False
        self._chain = bytearray()
        self._pending = b""
        self._endless = None
        self._answer_class = None

    async def transmit(self, raw: bytes) -> CardAnswer:
        self._key.stats.apdus += 1
        try:
            apdu = parse_apdu(raw)
        except ApduError:
            await self._hold(None)
            return CardAnswer(status_word(SW_WRONG_LENGTH))
        await self._hold(self._class_of(apdu, raw))
        if self._endless is not None and apdu.ins in (INS_GET_RESPONSE, INS_NFCCTAP_GETRESPONSE):
            return CardAnswer(self._endless)
        self._endless = None
        if apdu.cla == 0x00 and apdu.ins == INS_GET_RESPONSE:
            if not self._pending:
                return CardAnswer(status_word(SW_CONDITIONS_NOT_SATISFIED))
            piece = self._next_piece(apdu.le or 256)
            return CardAnswer(piece, served=not self._pending)
        self._pending = b""
        self._answer_class = None
        base_cla = apdu.cla & ~CLA_CHAINING
        if not (base_cla == CLA_PROPRIETARY and apdu.ins == INS_NFCCTAP_MSG):
            self._chain = bytearray()
        if is_vendor_apdu(raw):
            return CardAnswer(await self._key.serve_vendor(raw), served=True, lost=self._key.loses_answer(None))
        if apdu.cla == 0x00 and apdu.ins == INS_SELECT and apdu.p1 == 0x04:
            return CardAnswer(self._select(apdu.data))
        if not self._selected:
            return CardAnswer(status_word(SW_CONDITIONS_NOT_SATISFIED))
        if base_cla == CLA_PROPRIETARY and apdu.ins == INS_NFCCTAP_MSG and self._key.spec.fido2:
            return await self._ctap_message(apdu)
        if base_cla == CLA_PROPRIETARY and apdu.ins == INS_NFCCTAP_GETRESPONSE:
            return CardAnswer(status_word(SW_CONDITIONS_NOT_SATISFIED))   # nothing is ever left running
        if apdu.cla == 0x00 and apdu.ins in U2F_INSTRUCTIONS:
            return CardAnswer(respond_u2f(raw), served=True)
        return CardAnswer(status_word(SW_INS_NOT_SUPPORTED))

    def _select(self, aid: bytes) -> bytes:
        self._selected = aid == FIDO_AID
        if not self._selected:
            return status_word(SW_FILE_NOT_FOUND)
        refusal = self._key.spec.faults.selectStatusWord
        if refusal is not None:
            self._selected = False
            return status_word(refusal)
        version = FIDO2_VERSION if self._key.spec.fido2 else U2F_VERSION
        return version + status_word(SW_OK)

    async def _ctap_message(self, apdu: CommandApdu) -> CardAnswer:
        self._chain += apdu.data
        if apdu.chained:
            return CardAnswer(status_word(SW_OK))
        message, self._chain = bytes(self._chain), bytearray()
        self._answer_class = self._ctap_class(message)
        faults = self._key.spec.faults
        endless_answers = ((faults.endlessKeepAlive, SW_KEEP_ALIVE), (faults.endlessMoreData, SW1_MORE_DATA << 8))
        for fault_class, endless in endless_answers:
            if self._key.hits(fault_class, message):
                self._key.count_ctap(message)
                self._endless = status_word(endless)
                return CardAnswer(self._endless)
        response = await self._key.serve_ctap(message)
        if self._key.loses_answer(message):
            return CardAnswer(b"", served=True, lost=True)
        limit = apdu.le if apdu.le is not None else (65536 if apdu.extended else 256)
        self._pending = response
        piece = self._next_piece(limit)
        return CardAnswer(piece, served=not self._pending)

    def _class_of(self, apdu: CommandApdu, raw: bytes) -> Optional[str]:
        """The class that the fault holdApdu names this APDU by; None: only "any" holds it."""
        if apdu.ins in (INS_GET_RESPONSE, INS_NFCCTAP_GETRESPONSE):
            return self._answer_class   # the pieces and polls of an answer belong to its command
        if is_vendor_apdu(raw):
            return VENDOR_CLASS
        if apdu.cla == 0x00 and apdu.ins == INS_SELECT and apdu.p1 == 0x04 and apdu.data == FIDO_AID:
            return SELECT_CLASS
        if apdu.cla & ~CLA_CHAINING == CLA_PROPRIETARY and apdu.ins == INS_NFCCTAP_MSG and not apdu.chained:
            return self._ctap_class(bytes(self._chain) + apdu.data)
        return None

    def _ctap_class(self, message: bytes) -> Optional[str]:
        latency_class = self._key.authenticator.decode(message).latency_class
        return latency_class if latency_class in COMMAND_CLASSES else None

    def _holds(self, apdu_class: Optional[str]) -> bool:
        held = self._key.spec.faults.holdApdu
        return held is not None and held in ("any", apdu_class)

    async def _hold(self, apdu_class: Optional[str]) -> None:
        """Leaves the APDU unanswered while the fault holdApdu names its class."""
        if not self._holds(apdu_class):
            return
        milliseconds = self._key.spec.faults.holdApduMs
        if milliseconds is not None:
            await asyncio.sleep(milliseconds / 1000)
            return
        while self._holds(apdu_class) and self._key.spec.faults.holdApduMs is None:
            await self._key.faults_changed()

    def _next_piece(self, limit: int) -> bytes:
        piece, self._pending = self._pending[:limit], self._pending[limit:]
        if not self._pending:
            return piece + status_word(SW_OK)
        return piece + bytes([SW1_MORE_DATA, min(len(self._pending), 256) & 0xFF])
