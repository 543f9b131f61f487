"""The other programs a desktop runs beside the keys and the program under test.

They are started by the key file (`otherPrograms`, once the keys are ready) or
by the control interface, each with an id counting up from 0 and never reused,
and they stay listed, with their state and counters, until the simulator
stops: a PC/SC client that takes a reader's card for itself or resets it
(pcsc_other_programs.py), a client of a HID key that keeps it busy
(hid_other_program.py).
"""

from __future__ import annotations

from pathlib import Path
from typing import Callable

from .control_error import ControlError
from .hid_other_program import BusyHidClient
from .keyfile import OtherProgramSpec
from .other_program import OtherProgram, OtherProgramError
from .pcsc_other_programs import CardResetter, ExclusiveHolder
from .reader_set import ReaderSet
from .simulated_key import SimulatedKey

# The plugged HID key of a key id, and its node; raises ControlError for any other id.
HidKeyLookup = Callable[[object], tuple[SimulatedKey, Path]]


class OtherPrograms:
    def __init__(self, readers: ReaderSet, hid_key: HidKeyLookup) -> None:
        self._readers = readers
        self._hid_key = hid_key
        self._programs: dict[int, tuple[OtherProgramSpec, OtherProgram]] = {}
        self._next_id = 0

    async def start(self, spec: OtherProgramSpec) -> dict:
        """Starts a program; without a delay, returns once it has taken effect."""
        program = self._create(spec)
        try:
            await program.start()
        except OtherProgramError as error:
            raise ControlError(str(error)) from None
        program_id, self._next_id = self._next_id, self._next_id + 1
        self._programs[program_id] = (spec, program)
        return self.describe(program_id)

    async def stop(self, program_id: object) -> dict:
        """Ends a program; returns once it has let go of the reader or the key."""
        await self._program(program_id).stop()
        return self.describe(program_id)

    async def stop_all(self) -> None:
        for _, program in self._programs.values():
            await program.stop()

    async def pause_readers(self) -> None:
        """The programs that hold readers let go, until `resume_readers` (pcscd is about to restart)."""
        for program in self._holders():
            await program.pause()

    def resume_readers(self) -> None:
        for program in self._holders():
            program.resume()

    def describe(self, program_id: object) -> dict:
        spec, program = self._programs[self._id(program_id)]
        return {"id": program_id, **spec.to_json(), **program.describe()}

    def describe_all(self) -> list[dict]:
        return [self.describe(program_id) for program_id in self._programs]

    def _create(self, spec: OtherProgramSpec) -> OtherProgram:
        if spec.kind == "hidBusy":
            key, node = self._hid_key(spec.key)
            assert spec.mode is not None
            return BusyHidClient(node, key, spec.mode, spec.delay_ms, spec.hold_ms, spec.pause_ms)
        slot = self._readers.slot(self._readers.reader_at(spec.slot))
        if slot is None:
            raise ControlError(f"slot {spec.slot}: pcscd offers no such reader")
        if spec.kind == "pcscExclusive":
            return ExclusiveHolder(slot.name, spec.delay_ms, spec.hold_ms)
        return CardResetter(slot.name, spec.delay_ms)

    def _holders(self) -> list[ExclusiveHolder]:
        return [program for _, program in self._programs.values()
                if isinstance(program, ExclusiveHolder) and program.state in ("waiting", "running")]

    def _id(self, program_id: object) -> int:
        if not isinstance(program_id, int) or isinstance(program_id, bool) or program_id not in self._programs:
            raise ControlError(f"no other program with id {program_id!r}")
        return program_id

    def _program(self, program_id: object) -> OtherProgram:
        return self._programs[self._id(program_id)][1]
