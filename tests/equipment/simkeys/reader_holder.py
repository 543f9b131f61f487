"""A PC/SC client of the equipment's own that keeps one reader in a transaction.

It stands for another program on the machine that holds the reader as long as
it pleases: pcscd then lets every other client's SCardConnect and
SCardBeginTransaction on that reader wait until the transaction ends.

The client connects to the reader directly (SCARD_SHARE_DIRECT), which needs
no card, and begins a transaction. pcscd ends every transaction on a reader
whose card is taken out; the client then takes the reader again at once, so
that it stays held, card or no card, until it is released.
"""

from __future__ import annotations

import asyncio
import threading
from typing import Optional

from .pcsc_client import PcscCallError, PcscContext, ReaderState

POLL_MS = 100           # how soon the client sees a release or a card leaving
HOLD_TIMEOUT = 10.0     # seconds to take the reader; another client's transaction may delay it


class ReaderHoldError(RuntimeError):
    """The reader could not be taken, or was lost."""


class ReaderHolder:
    def __init__(self, reader: bytes) -> None:
        self.reader = reader
        self._held = threading.Event()
        self._settled = threading.Event()      # held, or failed
        self._release = threading.Event()
        self._error: Optional[str] = None
        self._thread = threading.Thread(target=self._hold, name=f"hold {reader!r}", daemon=True)

    @property
    def held(self) -> bool:
        return self._held.is_set() and self._thread.is_alive()

    async def start(self) -> None:
        """Returns once the reader is held."""
        self._thread.start()
        await asyncio.to_thread(self._settled.wait, HOLD_TIMEOUT)
        if not self._held.is_set():
            # A client waiting in SCardBeginTransaction cannot be stopped: it lets go once it gets the reader.
            self._release.set()
            raise ReaderHoldError(self._error or f"{self.reader!r} was not held within {HOLD_TIMEOUT} s")

    async def stop(self) -> None:
        """Ends the transaction and the connection."""
        self._release.set()
        await asyncio.to_thread(self._thread.join)

    def _hold(self) -> None:
        try:
            with PcscContext() as context:
                while not self._release.is_set():
                    handle = context.connect_direct(self.reader)
                    try:
                        context.begin_transaction(handle)
                        self._held.set()
                        self._settled.set()
                        self._wait_until_lost_or_released(context)
                        context.end_transaction(handle)
                    finally:
                        context.disconnect(handle)
        except PcscCallError as error:
            self._error = f"{self.reader!r}: {error}"
        finally:
            self._settled.set()

    def _wait_until_lost_or_released(self, context: PcscContext) -> None:
        """Returns once released, or once pcscd has ended the transaction (the card left)."""
        state: Optional[ReaderState] = context.wait_for_change(self.reader, None, 0)
        assert state is not None
        while not self._release.is_set():
            changed = context.wait_for_change(self.reader, state, POLL_MS)
            if changed is None:
                continue
            # A card that left ended the transaction, even one that came back before this poll.
            left = (state.card_present and changed.empty) or changed.event_count - state.event_count > 1
            state = changed
            if left:
                return
