"""Other programs on the machine that use the PC/SC service: one that takes a card for itself, one that resets it.

GnuPG's scdaemon connects to a reader with SCARD_SHARE_EXCLUSIVE and keeps it
while it runs; pollers such as gsd-smartcard or pcsc_scan hold a reader for a
moment. Meanwhile pcscd refuses every other client's SCardConnect to that reader
at once (SCARD_E_SHARING_VIOLATION) and reports the reader's state with
SCARD_STATE_EXCLUSIVE. A client that disconnects with SCARD_RESET_CARD resets
the card for everyone; it waits while another client keeps the card in a
transaction.

Each program is a client of its own (its own context) on a thread of its own:
PC/SC calls block (an SCardConnect waits while another client keeps the reader
in a transaction) and pcscd has no time-out. A program follows its reader by
name, so it keeps to its reader when the readers are reordered.
"""

from __future__ import annotations

import asyncio
import threading
import time
from typing import Optional

from .other_program import START_TIMEOUT, OtherProgramError
from .pcsc_client import (SCARD_E_SHARING_VIOLATION, SCARD_RESET_CARD, SCARD_S_SUCCESS, SCARD_SHARE_EXCLUSIVE,
                          SCARD_SHARE_SHARED, PcscCallError, PcscContext, ReaderState)

POLL_MS = 100           # how soon a holder sees its time run out, a stop, or its card leaving
RETRY_INTERVAL = 0.02   # a refused holder asks again, as a poller does
STOP_TIMEOUT = 2.0      # a thread waiting in SCardConnect lets go only once the service answers


class PcscProgram:
    """What the PC/SC programs share: the thread, the start that waits until the program took effect, the stop."""

    def __init__(self, reader: bytes, delay_ms: int) -> None:
        self.reader = reader
        self._delay = delay_ms / 1000
        self._lock = threading.Lock()
        self._state = "waiting"              # waiting, running, ended, failed
        self._error: Optional[str] = None
        self._took_effect = threading.Event()
        self._settled = threading.Event()    # took effect, ended or failed
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._main, name=f"{type(self).__name__} {reader!r}", daemon=True)

    @property
    def state(self) -> str:
        with self._lock:
            return self._state

    def describe(self) -> dict:
        with self._lock:
            described = {"reader": self.reader.decode(errors="backslashreplace"), "state": self._state}
            if self._error is not None:
                described["reason"] = self._error
            return described

    async def start(self) -> None:
        """Starts the program; without a delay, returns once it has taken effect."""
        self._thread.start()
        if self._delay > 0:
            return
        await asyncio.to_thread(self._settled.wait, START_TIMEOUT)
        if not self._took_effect.is_set():
            self._stopping.set()
            with self._lock:
                error = self._error
            raise OtherProgramError(error or f"{self.reader!r}: no effect within {START_TIMEOUT:g} s")

    async def stop(self) -> None:
        """Ends the program; returns once it has let go of the reader (or is stuck in a call that never returns)."""
        self._stopping.set()
        await asyncio.to_thread(self._thread.join, STOP_TIMEOUT)

    def _main(self) -> None:
        try:
            if not self._stopping.wait(self._delay):
                self._set_state("running")
                self._run()
            self._set_state("ended")
        except PcscCallError as error:
            with self._lock:
                self._state, self._error = "failed", f"{self.reader!r}: {error}"
        finally:
            self._settled.set()

    def _run(self) -> None:
        raise NotImplementedError

    def _set_state(self, state: str) -> None:
        with self._lock:
            if self._state not in ("ended", "failed"):
                self._state = state

    def _note_error(self, error: PcscCallError) -> None:
        with self._lock:
            self._error = f"{self.reader!r}: {error}"

    def _took_effect_now(self) -> None:
        self._took_effect.set()
        self._settled.set()


class ExclusiveHolder(PcscProgram):
    """Takes the card of a reader for itself and keeps it for `hold_ms` from the first take (None: until stopped).

    Refused (another client is connected), it asks again every RETRY_INTERVAL;
    once its card has left, or the service has restarted, it takes the card
    again as soon as it can, until its time is over. While paused (the
    equipment changes the readers) it lets go and waits.
    """

    def __init__(self, reader: bytes, delay_ms: int, hold_ms: Optional[int]) -> None:
        super().__init__(reader, delay_ms)
        self._hold = hold_ms / 1000 if hold_ms is not None else None
        self._until: Optional[float] = None      # monotonic time the hold ends, from the first take
        self._holding = False
        self._holds = 0
        self._refused = 0
        self._resumed = threading.Event()
        self._resumed.set()
        self._idle = threading.Event()           # not connected to the card
        self._idle.set()

    def describe(self) -> dict:
        described = super().describe()
        with self._lock:
            described.update(held=self._holding, holds=self._holds, refused=self._refused)
        return described

    async def pause(self) -> None:
        """Lets go of the reader and waits until `resume`; returns once it has let go."""
        self._resumed.clear()
        await asyncio.to_thread(self._idle.wait, STOP_TIMEOUT)

    def resume(self) -> None:
        self._resumed.set()

    async def stop(self) -> None:
        self._resumed.set()
        await super().stop()

    def _over(self) -> bool:
        return self._stopping.is_set() or (self._until is not None and time.monotonic() >= self._until)

    def _run(self) -> None:
        while not self._over():
            if not self._resumed.is_set():
                self._resumed.wait()
                continue
            try:
                with PcscContext() as context:
                    self._hold_card(context)
            except PcscCallError as error:
                if error.result == SCARD_E_SHARING_VIOLATION:
                    with self._lock:
                        self._refused += 1
                elif not self._took_effect.is_set() and self._delay == 0:
                    raise    # no card, no reader: a start that waits for the hold learns at once
                self._note_error(error)
            self._stopping.wait(RETRY_INTERVAL)

    def _hold_card(self, context: PcscContext) -> None:
        handle = context.connect_card(self.reader, SCARD_SHARE_EXCLUSIVE)
        self._idle.clear()
        try:
            with self._lock:
                self._holding = True
                self._holds += 1
                self._error = None
            if self._until is None and self._hold is not None:
                self._until = time.monotonic() + self._hold
            self._took_effect_now()
            self._wait_until_lost(context)
        finally:
            with self._lock:
                self._holding = False
            if self._over():
                self._set_state("ended")     # before letting go: whoever gets the card next sees it ended
            context.disconnect(handle)
            self._idle.set()

    def _wait_until_lost(self, context: PcscContext) -> None:
        """Returns when the time is over, the program is stopped or paused, or the card has left."""
        state: Optional[ReaderState] = context.wait_for_change(self.reader, None, 0)
        assert state is not None
        while not self._over() and self._resumed.is_set():
            changed = context.wait_for_change(self.reader, state, POLL_MS)
            if changed is None:
                continue
            if not changed.card_present or changed.event_count != state.event_count:
                return
            state = changed


class CardResetter(PcscProgram):
    """Connects to the card of a reader (shared) and resets it as it disconnects (SCARD_RESET_CARD)."""

    def __init__(self, reader: bytes, delay_ms: int) -> None:
        super().__init__(reader, delay_ms)
        self._resets = 0

    def describe(self) -> dict:
        described = super().describe()
        with self._lock:
            described["resets"] = self._resets
        return described

    def _run(self) -> None:
        with PcscContext() as context:
            handle = context.connect_card(self.reader, SCARD_SHARE_SHARED)
            result = context.disconnect(handle, SCARD_RESET_CARD)
            if result != SCARD_S_SUCCESS:
                raise PcscCallError("SCardDisconnect", result)
        with self._lock:
            self._resets += 1
        self._took_effect_now()
