"""What every other program of the desktop offers the equipment (see other_programs.py)."""

from __future__ import annotations

from typing import Protocol

START_TIMEOUT = 10.0    # seconds a program has to take effect; another client's transaction may delay it


class OtherProgramError(RuntimeError):
    """The program could not do what it was started for."""


class OtherProgram(Protocol):
    @property
    def state(self) -> str:
        """waiting (for its delay), running, ended or failed."""

    def describe(self) -> dict:
        """Its state and counters, for the control interface."""

    async def start(self) -> None:
        """Starts it; without a delay, returns once it has taken effect (or raises OtherProgramError)."""

    async def stop(self) -> None:
        """Ends it; returns once it has let go of what it held."""
