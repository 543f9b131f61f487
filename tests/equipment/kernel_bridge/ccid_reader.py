"""The simulated CCID reader's firmware: one slot, and the messages of the USB CCID class.

The host (libccid) sends PC_to_RDR messages on the bulk OUT endpoint and reads
one RDR_to_PC answer each on bulk IN; the slot's changes go out as
NotifySlotChange on the interrupt endpoint. Each message is a 10-byte header
(type, dwLength, bSlot, bSeq, three bytes of the type's own) and dwLength bytes.

The reader works at the extended APDU level with automatic parameters and PPS
(dwFeatures 0x000400FE): XfrBlock carries a whole command APDU, whatever its
length, and its answer the whole response APDU, so no SetParameters and no
PPS come; a card's T=1 waiting time is the reader's business, and while the
card works the reader asks the host for more time (a DataBlock with a time
extension) at every TIME_EXTENSION_INTERVAL. Commands a plain contact reader
does not do (Secure, Mechanical, T0APDU, Escape, ...) are answered "command
not supported", as the class specification asks.

A card that leaves during a command fails it as a real reader does when the
card goes mute: bStatus "failed, no card", bError ICC_MUTE; the slot is empty
from then on.
"""

from __future__ import annotations

import asyncio
import struct
import time
from dataclasses import dataclass
from typing import Optional

from .card_link import CardGone, CardLink

HEADER = struct.Struct("<BIBB3s")
HEADER_SIZE = HEADER.size                # 10
TIME_EXTENSION_INTERVAL = 0.3            # seconds; libccid's T=1 time-out from these ATRs is longer

# PC_to_RDR messages
SET_PARAMETERS, SECURE, T0_APDU, ICC_POWER_ON, ICC_POWER_OFF = 0x61, 0x69, 0x6A, 0x62, 0x63
GET_SLOT_STATUS, ESCAPE, GET_PARAMETERS, RESET_PARAMETERS = 0x65, 0x6B, 0x6C, 0x6D
ICC_CLOCK, XFR_BLOCK, MECHANICAL, ABORT, SET_DATA_RATE_AND_CLOCK = 0x6E, 0x6F, 0x71, 0x72, 0x73
# RDR_to_PC messages
DATA_BLOCK, SLOT_STATUS, PARAMETERS, ESCAPE_ANSWER, DATA_RATE_AND_CLOCK = 0x80, 0x81, 0x82, 0x83, 0x84
NOTIFY_SLOT_CHANGE = 0x50
# The answer each command gets; any other type is answered by a SlotStatus.
ANSWER_TYPE = {
    ICC_POWER_ON: DATA_BLOCK, XFR_BLOCK: DATA_BLOCK, SECURE: DATA_BLOCK,
    GET_PARAMETERS: PARAMETERS, RESET_PARAMETERS: PARAMETERS, SET_PARAMETERS: PARAMETERS,
    ESCAPE: ESCAPE_ANSWER, SET_DATA_RATE_AND_CLOCK: DATA_RATE_AND_CLOCK,
}

# bStatus: bmICCStatus in bits 0-1, bmCommandStatus in bits 6-7
ICC_ACTIVE, ICC_INACTIVE, ICC_ABSENT = 0, 1, 2
COMMAND_PROCESSED, COMMAND_FAILED, TIME_EXTENSION = 0x00, 0x40, 0x80
# bError
CMD_NOT_SUPPORTED, BAD_SLOT, ICC_MUTE = 0x00, 0x05, 0xFE
CLOCK_RUNNING = 0x00
# T=1 parameters (bProtocolNum 1): Fi/Di 372/1, LRC, BWI 4 and CWI 13, IFSC 254.
T1_PARAMETERS = bytes([0x11, 0x10, 0x00, 0x4D, 0x00, 0xFE, 0x00])
PROTOCOL_T1 = 0x01


@dataclass(frozen=True)
class Command:
    """A PC_to_RDR message: its type, slot, sequence number, the three bytes of its own, its data."""

    type: int
    slot: int
    sequence: int
    specific: bytes
    data: bytes

    @classmethod
    def parse(cls, message: bytes) -> "Command":
        message_type, length, slot, sequence, specific = HEADER.unpack_from(message)
        return cls(message_type, slot, sequence, specific, message[HEADER_SIZE:HEADER_SIZE + length])


def message_length(header: bytes) -> int:
    """The whole length of the message that begins with this header."""
    return HEADER_SIZE + HEADER.unpack_from(header)[1]


def answer(message_type: int, command: Command, status: int, error: int = 0, specific: int = 0,
           data: bytes = b"") -> bytes:
    return HEADER.pack(message_type, len(data), command.slot, command.sequence,
                       bytes([status, error, specific])) + data


class CcidReader:
    """The slot and what the host's messages do to it. The card comes and goes (`insert`,
    `remove`: the contacts' link to it); `execute` answers one command, `notification` tells the
    slot's change."""

    def __init__(self) -> None:
        self._card: Optional[CardLink] = None
        self._powered = False
        self._last_command = time.monotonic()
        # A reader just plugged in tells the host its slot's state once.
        self._changed = True
        self.slot_changed = asyncio.Event()
        self.slot_changed.set()

    @property
    def card_present(self) -> bool:
        return self._card is not None

    def insert(self, card: CardLink) -> None:
        self._card = card
        self._powered = False
        self._note_change()

    def remove(self, card: CardLink) -> None:
        """The card of this link has left (once only: the command it failed may have noticed first)."""
        if self._card is not card:
            return
        self._card = None
        self._powered = False
        self._note_change()

    def is_idle(self, quiet: float) -> bool:
        """Whether the host has left the slot alone: no card powered and no command for `quiet`
        seconds. pcscd's reader thread then waits on the interrupt endpoint: it powers an idle card
        down, asks the slot's state and waits for the next change, without a time limit."""
        return not self._powered and time.monotonic() - self._last_command >= quiet

    def notification(self) -> Optional[bytes]:
        """NotifySlotChange for the interrupt endpoint, when the slot changed since the last one."""
        if not self._changed:
            return None
        self._changed = False
        self.slot_changed.clear()
        return bytes([NOTIFY_SLOT_CHANGE, 0b10 | int(self.card_present)])

    def time_extension(self, command: Command) -> Optional[bytes]:
        """What the reader sends while the card works on this command (None: nothing)."""
        if command.type != XFR_BLOCK or not self._powered:
            return None
        return answer(DATA_BLOCK, command, TIME_EXTENSION | ICC_ACTIVE, error=1)

    def answer_at_once(self, command: Command) -> Optional[bytes]:
        """The answer to a command that reaches no card, None for one that does (`execute` carries
        it out). It only reads the slot's state, so the endpoint's own thread may call it: a reader
        answers such commands within a few milliseconds, and libccid gives some of them 100 ms."""
        self._last_command = time.monotonic()
        card, powered = self._card, self._powered
        if command.slot != 0:
            return self._failed(command, BAD_SLOT)
        if command.type in (GET_SLOT_STATUS, ICC_CLOCK, ABORT):
            return self._slot_status(command)
        if command.type in (GET_PARAMETERS, RESET_PARAMETERS, SET_PARAMETERS):
            if card is None:
                return self._failed(command, ICC_MUTE)
            return answer(PARAMETERS, command, self._icc_status(), specific=PROTOCOL_T1, data=T1_PARAMETERS)
        if command.type == ICC_POWER_ON:
            return self._failed(command, ICC_MUTE) if card is None else None
        if command.type == ICC_POWER_OFF:
            return None if card is not None and powered else self._slot_status(command)
        if command.type == XFR_BLOCK:
            return None if card is not None and powered else self._failed(command, ICC_MUTE)
        return self._failed(command, CMD_NOT_SUPPORTED)

    async def execute(self, command: Command) -> bytes:
        """The answer to any command, the card's exchanges included."""
        at_once = self.answer_at_once(command)
        if at_once is not None:
            return at_once
        if command.type == ICC_POWER_ON:
            return await self._power_on(command)
        if command.type == ICC_POWER_OFF:
            card = self._card
            if card is not None:
                await card.power_off()
            self._powered = False
            return self._slot_status(command)
        return await self._transfer(command)

    async def _power_on(self, command: Command) -> bytes:
        card = self._card
        if card is None:
            return self._failed(command, ICC_MUTE)
        try:
            atr = await card.power_on()
        except CardGone:
            self.remove(card)
            return self._failed(command, ICC_MUTE)
        self._powered = True
        return answer(DATA_BLOCK, command, COMMAND_PROCESSED | ICC_ACTIVE, data=atr)

    async def _transfer(self, command: Command) -> bytes:
        card = self._card
        if card is None or not self._powered:
            return self._failed(command, ICC_MUTE)
        try:
            response = await card.transmit(command.data)
        except CardGone:
            self.remove(card)
            return self._failed(command, ICC_MUTE)
        return answer(DATA_BLOCK, command, COMMAND_PROCESSED | ICC_ACTIVE, data=response)

    def _slot_status(self, command: Command) -> bytes:
        return answer(SLOT_STATUS, command, COMMAND_PROCESSED | self._icc_status(), specific=CLOCK_RUNNING)

    def _failed(self, command: Command, error: int) -> bytes:
        return answer(ANSWER_TYPE.get(command.type, SLOT_STATUS), command, COMMAND_FAILED | self._icc_status(),
                      error=error)

    def _icc_status(self) -> int:
        if self._card is None:
            return ICC_ABSENT
        return ICC_ACTIVE if self._powered else ICC_INACTIVE

    def _note_change(self) -> None:
        self._changed = True
        self.slot_changed.set()
