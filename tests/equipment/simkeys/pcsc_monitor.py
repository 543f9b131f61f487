"""Waits until the private pcscd has seen a card arrive in, or leave, a reader.

A reader's event state carries, in its high 16 bits, a count of the card
events pcscd's polling thread has seen. A removal must be waited for by that
count, not by the EMPTY flag alone: when a client's disconnect fails on a card
that has just gone, pcscd marks the reader empty at once, but its polling
thread still believes the card is there; a card that arrives before the
thread's next poll (every 400 ms) is then never noticed.
"""

from __future__ import annotations

import asyncio
import time
from typing import Optional

from .pcsc_client import PcscCallError, PcscContext, ReaderState

POLL_LIMIT_MS = 1000


class PcscWaitError(RuntimeError):
    """pcscd did not reach the awaited reader state in time."""


def _wait_for_reader_state(reader: bytes, want_card: bool, atr: Optional[bytes], events_seen: int,
                           timeout: float) -> int:
    """Waits for the card (or its absence) and returns the reader's event count."""
    deadline = time.monotonic() + timeout
    try:
        with PcscContext() as context:
            state: Optional[ReaderState] = None
            while True:
                remaining_ms = int((deadline - time.monotonic()) * 1000)
                if remaining_ms <= 0:
                    raise PcscWaitError(f"pcscd did not see the card {'arrive in' if want_card else 'leave'} "
                                        f"{reader!r}")
                changed = context.wait_for_change(reader, state, min(remaining_ms, POLL_LIMIT_MS))
                if changed is None:
                    continue
                state = changed
                if state.unknown:
                    raise PcscWaitError(f"pcscd has no reader {reader!r}")
                if want_card and state.card_present and (atr is None or state.atr == atr):
                    return state.event_count
                if not want_card and state.empty and state.event_count > events_seen:
                    return state.event_count
    except PcscCallError as error:
        raise PcscWaitError(f"{reader!r}: {error}") from None


class PcscMonitor:
    def __init__(self, timeout: float = 10.0) -> None:
        self._timeout = timeout

    async def wait_for_card(self, reader: bytes, atr: bytes) -> int:
        """Returns the reader's event count once pcscd shows the card with this ATR."""
        return await asyncio.to_thread(_wait_for_reader_state, reader, True, atr, 0, self._timeout)

    async def wait_for_empty(self, reader: bytes, events_seen: int) -> None:
        """Returns once pcscd's polling thread has seen the reader empty after `events_seen`."""
        await asyncio.to_thread(_wait_for_reader_state, reader, False, None, events_seen, self._timeout)
