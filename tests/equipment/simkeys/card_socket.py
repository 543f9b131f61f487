"""A token in a USB CCID reader that is not the simulator's: its card side, on a socket.

In the kernel stage a USB smart-card reader on dummy_hcd (the kernel bridge's
CCID gadget, tests/equipment/kernel_bridge/ccid_gadget.py) holds the token;
the simulator serves only the card, with the same ISO 7816 logic as a vpcd
card (card_front_end.py). The card of reader N is a listening SOCK_SEQPACKET
socket `<dir>/cardN`: it listens while the token is in the reader, and the
reader connects to it. One packet each way per exchange:

    reader -> card          card -> reader
    01 (power on)           the ATR (a cold reset: the applet selection and
                            half-done exchanges are gone)
    00 (power off)          nothing
    a command APDU          the response APDU (data, SW1, SW2)

Unplugging (the token taken out of the reader) stops taking connections and
closes the reader's: the reader sees its card leave. A card whose answer is
lost (the fault loseAnswerOf) carries out the command and leaves the reader
instead of answering, as over vpcd; a card that is leaving answers nothing.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
from pathlib import Path
from typing import Optional

from .atr import token_atr
from .card_front_end import CardFrontEnd
from .simulated_key import SimulatedKey

POWER_OFF, POWER_ON = 0x00, 0x01
CARD_MESSAGE_MAX = 65536 + 16     # an extended APDU and its header


def card_socket_path(directory: Path, reader: int) -> Path:
    return directory / f"card{reader}"


class CardSocket:
    def __init__(self, key: SimulatedKey, directory: Path, reader: int) -> None:
        self.key = key
        self.reader = reader
        self.path = card_socket_path(directory, reader)
        self._front_end = CardFrontEnd(key)
        self._listener: Optional[socket.socket] = None
        self._task: Optional[asyncio.Task] = None

    @property
    def plugged(self) -> bool:
        return self._listener is not None

    def describe(self) -> dict:
        return {"slot": self.reader, "socket": str(self.path)}

    async def plug(self) -> None:
        if self.plugged:
            return
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()   # a stale socket of an earlier run
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
        try:
            listener.bind(str(self.path))
            listener.listen(1)
            listener.setblocking(False)
        except OSError:
            listener.close()
            raise
        self._front_end.power_off()
        self._listener = listener
        self._task = asyncio.create_task(self._serve(listener))

    async def unplug(self) -> None:
        """Takes the card out: the socket goes, and the reader's connection is closed."""
        if self._listener is None:
            return
        listener, self._listener = self._listener, None
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()
        if self._task is not None:
            self._task.cancel()
            await asyncio.gather(self._task, return_exceptions=True)
            self._task = None
        listener.close()

    async def close(self) -> None:
        await self.unplug()

    async def drain(self, timeout: float) -> None:
        """Nothing to wait for: the reader has the last answer before the card leaves."""

    async def _serve(self, listener: socket.socket) -> None:
        """Serves one reader at a time for as long as the card is in."""
        loop = asyncio.get_running_loop()
        while True:
            connection, _ = await loop.sock_accept(listener)
            if self.key.leaving:
                connection.close()   # a card on its way out of the reader answers no reader
                continue
            connection.setblocking(False)
            try:
                await self._serve_reader(connection)
            finally:
                connection.close()
                self._front_end.power_off()

    async def _serve_reader(self, connection: socket.socket) -> None:
        loop = asyncio.get_running_loop()
        try:
            while message := await loop.sock_recv(connection, CARD_MESSAGE_MAX):
                if message == bytes([POWER_ON]):
                    self._front_end.power_off()
                    await loop.sock_sendall(connection, token_atr(self.key.spec, self.key.settings))
                    continue
                if message == bytes([POWER_OFF]):
                    self._front_end.power_off()
                    continue
                answer = await self._front_end.transmit(message)
                if answer.lost:
                    self.key.leave()
                    return
                await loop.sock_sendall(connection, answer.response)
                if answer.served:
                    self.key.command_served()
                    if self.key.leaving:
                        return
        except (ConnectionError, OSError):
            return   # the reader went away
