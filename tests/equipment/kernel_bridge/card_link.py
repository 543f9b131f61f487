"""The simulated reader's contacts: its connection to the card in its slot.

The card is the simulator's (simkeys/card_socket.py): a SOCK_SEQPACKET socket
that listens while the token is in the reader. One packet each way: 01 powers
the card on and gets its ATR, 00 powers it off (no answer), anything else is a
command APDU answered by the response APDU. When the simulator takes the card
out it closes the connection: `gone` is set, and an exchange under way fails
with CardGone.

A card may take as long as it likes to answer an APDU (the reader asks the
host for more time meanwhile); its ATR it gives at once, or it counts as mute.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
from pathlib import Path
from typing import Optional

from .key_socket import connect_key

POWER_OFF, POWER_ON = b"\x00", b"\x01"
CARD_MESSAGE_MAX = 65536 + 16
ATR_TIMEOUT = 10.0     # seconds; generous for a busy emulated machine


class CardGone(Exception):
    """The card left the reader (or never answered its power-on)."""


class CardLink:
    def __init__(self, connection: socket.socket) -> None:
        self._connection = connection
        self._pending: Optional[asyncio.Future[bytes]] = None
        self._exchange = asyncio.Lock()
        self.gone = asyncio.Event()
        self._receiver = asyncio.create_task(self._receive())

    @classmethod
    async def connect(cls, path: Path) -> "CardLink":
        """Touches the card in the reader; raises OSError when there is none (no socket listening)."""
        return cls(await connect_key(path))

    async def power_on(self) -> bytes:
        try:
            return await asyncio.wait_for(self._exchange_packet(POWER_ON), ATR_TIMEOUT)
        except asyncio.TimeoutError:
            raise CardGone() from None

    async def power_off(self) -> None:
        async with self._exchange:
            with contextlib.suppress(OSError):
                await asyncio.get_running_loop().sock_sendall(self._connection, POWER_OFF)

    async def transmit(self, apdu: bytes) -> bytes:
        return await self._exchange_packet(apdu)

    async def close(self) -> None:
        self._receiver.cancel()
        await asyncio.gather(self._receiver, return_exceptions=True)
        self._connection.close()
        self.gone.set()

    async def _exchange_packet(self, packet: bytes) -> bytes:
        async with self._exchange:
            if self.gone.is_set():
                raise CardGone()
            self._pending = asyncio.get_running_loop().create_future()
            try:
                await asyncio.get_running_loop().sock_sendall(self._connection, packet)
                return await self._pending
            except OSError:
                raise CardGone() from None
            finally:
                self._pending = None

    async def _receive(self) -> None:
        """Hands each packet from the card to the exchange waiting for it; notices the card leave."""
        loop = asyncio.get_running_loop()
        try:
            while packet := await loop.sock_recv(self._connection, CARD_MESSAGE_MAX):
                if self._pending is not None and not self._pending.done():
                    self._pending.set_result(packet)
        except OSError:
            pass
        finally:
            self.gone.set()
            if self._pending is not None and not self._pending.done():
                self._pending.set_exception(CardGone())
