"""A PC/SC token: a card client of one vpcd reader of the private pcscd.

vpcd listens on 127.0.0.1:PORT; the card connects and then answers. Each
message both ways is a 2-byte big-endian length and a payload; a 1-byte
payload from vpcd is a control message (power off, power on, reset, get ATR).
Plugged means connected; pcscd then sees the card in that reader. A card whose
key is leaving reads nothing after the answer that made it leave. A card whose
answer is lost (the fault loseAnswerOf) carries out the command and leaves
without answering: pcscd's SCardTransmit fails (SCARD_E_NOT_TRANSACTED) and
the reader is seen empty.

A card sits in a reader, not in a slot: when the readers are reordered it
stays in its reader, whose slot changes.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
from typing import Optional

from .atr import token_atr
from .card_front_end import CardFrontEnd
from .control_error import ControlError
from .pcsc_monitor import PcscMonitor
from .pcscd import ReaderSlot
from .reader_set import ReaderId, ReaderSet
from .simulated_key import SimulatedKey

VPCD_HOST = "127.0.0.1"
CONNECT_TIMEOUT = 10.0
CONNECT_RETRY_DELAY = 0.02
POWER_OFF, POWER_ON, RESET, GET_ATR = 0x00, 0x01, 0x02, 0x04


def _quick_ack(writer: asyncio.StreamWriter) -> None:
    # Without it the kernel delays the ACK of each command APDU by about 40 ms.
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)


class VpcdCard:
    def __init__(self, key: SimulatedKey, reader: ReaderId, readers: ReaderSet, monitor: PcscMonitor) -> None:
        self.key = key
        self.reader = reader
        self._readers = readers
        self._monitor = monitor
        self._reader_name = b""    # of the reader the card went into
        self._front_end = CardFrontEnd(key)
        self._writer: Optional[asyncio.StreamWriter] = None
        self._task: Optional[asyncio.Task] = None
        self._events_at_insertion = 0

    @property
    def plugged(self) -> bool:
        return self._task is not None

    def describe(self) -> dict:
        return self._readers.describe(self.reader)

    async def plug(self) -> None:
        if self.plugged:
            return
        slot = self._readers.slot(self.reader)
        if slot is None:
            raise ControlError(f"the reader of key {self.key.id} has been removed")
        reader, writer = await self._connect(slot)
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._front_end.power_off()
        self._writer = writer
        self._task = asyncio.create_task(self._serve(reader, writer))
        self._reader_name = slot.name
        self._events_at_insertion = await self._monitor.wait_for_card(
            slot.name, token_atr(self.key.spec, self.key.settings))

    async def unplug(self) -> None:
        """Takes the card out and returns once pcscd has noticed."""
        if not self.plugged:
            return
        await self.close()
        await self._monitor.wait_for_empty(self._reader_name, self._events_at_insertion)

    async def drain(self, timeout: float) -> None:
        """Nothing to wait for: TCP hands pcscd the last answer before the card's close."""

    async def close(self) -> None:
        """Takes the card out without waiting for pcscd (which is about to stop, or has)."""
        if not self.plugged:
            return
        assert self._task is not None and self._writer is not None
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)
        self._writer.close()
        with contextlib.suppress(ConnectionError, OSError):
            await self._writer.wait_closed()
        self._task = None
        self._writer = None

    async def _connect(self, slot: ReaderSlot) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CONNECT_TIMEOUT
        while True:
            try:
                return await asyncio.open_connection(VPCD_HOST, slot.port)
            except ConnectionRefusedError:
                if loop.time() > deadline:
                    raise
                await asyncio.sleep(CONNECT_RETRY_DELAY)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                _quick_ack(writer)
                length = int.from_bytes(await reader.readexactly(2), "big")
                payload = await reader.readexactly(length)
                if length == 1:
                    await self._control(payload[0], writer)
                    continue
                answer = await self._front_end.transmit(payload)
                if answer.lost:
                    self.key.leave()
                    return
                writer.write(len(answer.response).to_bytes(2, "big") + answer.response)
                await writer.drain()
                if answer.served:
                    self.key.command_served()
                    if self.key.leaving:
                        return
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            return   # pcscd went away

    async def _control(self, code: int, writer: asyncio.StreamWriter) -> None:
        if code in (POWER_OFF, RESET):
            self._front_end.power_off()
        elif code == GET_ATR:
            atr = token_atr(self.key.spec, self.key.settings)
            writer.write(len(atr).to_bytes(2, "big") + atr)
            await writer.drain()
