"""Waits until the private pcscd has seen a card arrive in, or leave, a reader.

pcsc-lite finds its daemon through PCSCLITE_CSOCK_NAME, read once per
process, so the process must have it set before the first call here.
"""

from __future__ import annotations

import asyncio
import time
from typing import Optional

from smartcard import scard

POLL_LIMIT_MS = 1000


class PcscWaitError(RuntimeError):
    """pcscd did not reach the awaited reader state in time."""


def _wait_for_reader_state(reader: str, want_card: bool, atr: Optional[bytes], timeout: float) -> None:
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
                return
            if not want_card and event_state & scard.SCARD_STATE_EMPTY:
                return
            states = [(reader, event_state & ~scard.SCARD_STATE_CHANGED)]
    finally:
        scard.SCardReleaseContext(context)


class PcscMonitor:
    def __init__(self, timeout: float = 10.0) -> None:
        self._timeout = timeout

    async def wait_for_card(self, reader: str, atr: bytes) -> None:
        await asyncio.to_thread(_wait_for_reader_state, reader, True, atr, self._timeout)

    async def wait_for_empty(self, reader: str) -> None:
        await asyncio.to_thread(_wait_for_reader_state, reader, False, None, self._timeout)
