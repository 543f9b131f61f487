"""Waits until the private pcscd has seen a card arrive in, or leave, a reader.

pcsc-lite finds its daemon through PCSCLITE_CSOCK_NAME, read once per
process, so the process must have it set before the first call here.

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

from smartcard import scard

POLL_LIMIT_MS = 1000


class PcscWaitError(RuntimeError):
    """pcscd did not reach the awaited reader state in time."""


def _event_count(event_state: int) -> int:
    return event_state >> 16


def _wait_for_reader_state(reader: str, want_card: bool, atr: Optional[bytes], events_seen: int,
                           timeout: float) -> int:
    """Waits for the card (or its absence) and returns the reader's event count."""
    result, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if result != scard.SCARD_S_SUCCESS:
        raise PcscWaitError(f"SCardEstablishContext: {scard.SCardGetErrorMessage(result)}")
    try:
        deadline = time.monotonic() + timeout
        states = [(reader, scard.SCARD_STATE_UNAWARE)]
        while True:
            remaining_ms = int((deadline - time.monotonic()) * 1000)
            if remaining_ms <= 0:
                raise PcscWaitError(f"pcscd did not see the card {'arrive in' if want_card else 'leave'} {reader!r}")
            result, states = scard.SCardGetStatusChange(context, min(remaining_ms, POLL_LIMIT_MS), states)
            if result == scard.SCARD_E_TIMEOUT:
                continue
            if result != scard.SCARD_S_SUCCESS:
                raise PcscWaitError(f"SCardGetStatusChange({reader!r}): {scard.SCardGetErrorMessage(result)}")
            _, event_state, current_atr = states[0]
            if event_state & scard.SCARD_STATE_UNKNOWN:
                raise PcscWaitError(f"pcscd has no reader {reader!r}")
            present = bool(event_state & scard.SCARD_STATE_PRESENT)
            if want_card and present and (atr is None or bytes(current_atr) == atr):
                return _event_count(event_state)
            if not want_card and event_state & scard.SCARD_STATE_EMPTY \
                    and _event_count(event_state) > events_seen:
                return _event_count(event_state)
            states = [(reader, event_state & ~scard.SCARD_STATE_CHANGED)]
    finally:
        scard.SCardReleaseContext(context)


class PcscMonitor:
    def __init__(self, timeout: float = 10.0) -> None:
        self._timeout = timeout

    async def wait_for_card(self, reader: str, atr: bytes) -> int:
        """Returns the reader's event count once pcscd shows the card with this ATR."""
        return await asyncio.to_thread(_wait_for_reader_state, reader, True, atr, 0, self._timeout)

    async def wait_for_empty(self, reader: str, events_seen: int) -> None:
        """Returns once pcscd's polling thread has seen the reader empty after `events_seen`."""
        await asyncio.to_thread(_wait_for_reader_state, reader, False, None, events_seen, self._timeout)
