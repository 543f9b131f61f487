"""The set of keys and readers one simulator process serves, and what can be done to them.

Key ids are positions in the key file, then added keys in order; they are never
reused. HID keys get node indexes in file order, added keys the lowest free
index, and a replugged key keeps its index. Plugging a key powers it up, which
ends a PIN-authentication block; its persistent state stays.

A key told to vanish after N commands leaves the bus once the host has read
its answer to the N-th, as a key pulled out right after answering usually
does; a host that does not read it gets VANISH_GRACE seconds. A card whose
answer is lost leaves at once.

The readers change only when pcscd restarts (see pcscd.py). A change of the
readers therefore takes every card out, restarts pcscd with the new entries
and puts each card back into its reader, powered up afresh, as if every reader
had been pulled out and plugged in again; the readers held by another client
are taken again. Every request returns once pcscd lists the new readers and
sees every card. The other programs that hold readers for themselves let go
while pcscd restarts and take their readers again afterwards.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Coroutine, Optional, Union

from .card_socket import CardSocket
from .control_error import ControlError
from .hid_node import HidNode
from .keyfile import (MAX_READER_ENTRIES, BuildSettings, Faults, KeyFile, KeySpec, OtherProgramSpec,
                      byte_string_json, parse_latency)
from .other_programs import OtherPrograms
from .pcsc_monitor import PcscMonitor
from .pcscd import ReaderEntry
from .reader_set import ReaderId, ReaderSet
from .simulated_key import SimulatedKey
from .vpcd_card import VpcdCard

FrontEnd = Union[HidNode, VpcdCard, CardSocket]
VANISH_GRACE = 2.0   # seconds a leaving key waits for the host to read its last answer


@dataclass
class ManagedKey:
    key: SimulatedKey
    front_end: FrontEnd


class Simulator:
    def __init__(self, settings: BuildSettings, vhid_dir: Path, pcscd_dir: Path, key_file: KeyFile,
                 monitor: PcscMonitor, card_dir: Optional[Path] = None) -> None:
        self._settings = settings
        self._vhid_dir = vhid_dir
        self._card_dir = card_dir     # the cards of the kernel stage's CCID readers
        self._key_file = key_file
        self._readers = ReaderSet(pcscd_dir if key_file.runs_pcscd else None, key_file.entry_names)
        self._readers_changed = False
        self._monitor = monitor
        self._keys: dict[int, ManagedKey] = {}
        self._other_programs = OtherPrograms(self._readers, self._plugged_hid_key)
        self._next_id = 0
        self._changes = asyncio.Lock()
        self._background: set[asyncio.Task] = set()

    @property
    def pcscd_pid(self) -> Optional[int]:
        return self._readers.pcscd_pid

    async def load(self) -> None:
        """Starts pcscd, creates the keys of the key file, plugs them in parallel, then holds readers and
        starts the other programs."""
        async with self._changes:
            await self._readers.start()
            managed = [self._create(spec) for spec in self._key_file.keys]
            await asyncio.gather(*(self._plug(entry) for entry in managed if entry.key.spec.plugged))
            for slot in self._key_file.held_readers:
                await self._readers.hold(self._readers.reader_at(slot))
            for program in self._key_file.other_programs:
                await self._other_programs.start(program)

    async def add(self, spec: KeySpec) -> dict:
        async with self._changes:
            entry = self._create(spec)
            try:
                if spec.plugged:
                    self._check_reader_free(entry)
                    await self._plug(entry)
            except Exception:
                await entry.front_end.unplug()
                del self._keys[entry.key.id]
                raise
            return self._describe(entry)

    async def unplug(self, key_id: int) -> dict:
        async with self._changes:
            entry = self._entry(key_id)
            await self._unplug(entry)
            return self._describe(entry)

    async def replug(self, key_id: int) -> dict:
        async with self._changes:
            entry = self._entry(key_id)
            await self._unplug(entry)
            self._check_reader_free(entry)
            await self._plug(entry)
            return self._describe(entry)

    async def remove(self, key_id: int) -> dict:
        async with self._changes:
            entry = self._entry(key_id)
            await self._unplug(entry)
            del self._keys[key_id]
            return {"id": key_id, "removed": True}

    def set(self, key_id: int, faults: Optional[dict], latency: Optional[dict]) -> dict:
        entry = self._entry(key_id)
        where = f"key {key_id}"
        new_faults = Faults.from_json(faults, f"{where}.faults", entry.key.spec.transport) if faults is not None else None
        new_latency = parse_latency(latency, f"{where}.latencyMs") if latency is not None else None
        if new_faults is not None:
            entry.key.set_faults(new_faults)
        if new_latency is not None:
            entry.key.spec.latency_ms = new_latency
        return self._describe(entry)

    def list(self) -> list[dict]:
        return [self._describe(entry) for entry in self._keys.values()]

    def state(self) -> dict:
        keys = [{"id": key_id, **entry.key.spec.to_json()} for key_id, entry in self._keys.items()]
        return {**self._state_header(), "keys": keys}

    def stats(self, key_id: int) -> dict:
        return {"id": key_id, **self._entry(key_id).key.stats.to_json()}

    def all_stats(self) -> list[dict]:
        return [self.stats(key_id) for key_id in self._keys]

    def reset_stats(self, key_id: Optional[int]) -> None:
        entries = [self._entry(key_id)] if key_id is not None else list(self._keys.values())
        for entry in entries:
            entry.key.stats.reset()

    # --- readers -----------------------------------------------------------------------------

    def readers(self) -> dict:
        """Every reader in pcscd's order, with its entry, whether it is held, and the key in it."""
        cards = {entry.front_end.reader: entry.key.id for entry in self._keys.values()
                 if isinstance(entry.front_end, VpcdCard) and entry.front_end.plugged}
        readers = []
        for entry in self._readers.entries:
            for index in (0, 1):
                reader = ReaderId(entry.id, index)
                readers.append({**self._readers.describe(reader), "held": self._readers.holds(reader),
                                "key": cards.get(reader)})
        return {"readers": readers}

    async def add_reader(self, name: bytes, position: Optional[int]) -> dict:
        async with self._changes:
            entries = self._readers.entries
            if position is None:
                position = len(entries)
            if not isinstance(position, int) or isinstance(position, bool) or not 0 <= position <= len(entries):
                raise ControlError(f"position {position!r}: expected 0 to {len(entries)}")
            if len(entries) >= MAX_READER_ENTRIES:
                raise ControlError(f"pcscd serves {2 * MAX_READER_ENTRIES} readers: "
                                   f"there are {MAX_READER_ENTRIES} reader entries already")
            entries.insert(position, self._readers.new_entry(name))
            await self._rearrange_readers(entries)
            return self.readers()

    async def remove_reader(self, entry_id: object) -> dict:
        async with self._changes:
            removed = self._readers.entry(entry_id)
            await self._rearrange_readers([entry for entry in self._readers.entries if entry != removed])
            return self.readers()

    async def reorder_readers(self, entry_ids: object) -> dict:
        async with self._changes:
            entries = self._readers.entries
            if not isinstance(entry_ids, list) or len(entry_ids) != len(entries) \
                    or {self._readers.entry(entry_id) for entry_id in entry_ids} != set(entries):
                raise ControlError(f"expected every reader entry's id once, in the new order: "
                                   f"{[entry.id for entry in entries]}")
            await self._rearrange_readers([self._readers.entry(entry_id) for entry_id in entry_ids])
            return self.readers()

    async def hold_reader(self, slot: object) -> dict:
        async with self._changes:
            await self._readers.hold(self._readers.reader_at(slot))
            return self.readers()

    async def release_reader(self, slot: object) -> dict:
        async with self._changes:
            await self._readers.release(self._readers.reader_at(slot))
            return self.readers()

    # --- other programs ------------------------------------------------------------------------

    async def start_other_program(self, spec: OtherProgramSpec) -> dict:
        async with self._changes:
            return await self._other_programs.start(spec)

    async def stop_other_program(self, program_id: object) -> dict:
        async with self._changes:
            return await self._other_programs.stop(program_id)

    def other_programs(self) -> dict:
        return {"otherPrograms": self._other_programs.describe_all()}

    async def close(self) -> None:
        for task in self._background:
            task.cancel()
        async with self._changes:
            await self._other_programs.stop_all()
            for reader in self._readers.held:
                await self._readers.release(reader)
            await asyncio.gather(*(entry.front_end.unplug() for entry in self._keys.values()
                                   if isinstance(entry.front_end, (HidNode, CardSocket))))
            await asyncio.gather(*(entry.front_end.close() for entry in self._keys.values()
                                   if isinstance(entry.front_end, VpcdCard)))
            self._readers.stop()

    # --- the parts -----------------------------------------------------------------------------

    def _create(self, spec: KeySpec) -> ManagedKey:
        key_id, self._next_id = self._next_id, self._next_id + 1
        key = SimulatedKey(key_id, spec, self._settings)
        key.on_vanish = lambda: self._start_background(self._vanish(key_id))
        front_end: FrontEnd
        if spec.transport == "hid":
            front_end = HidNode(key, self._vhid_dir, self._free_node_index())
        elif spec.transport == "ccid":
            if self._card_dir is None:
                raise ControlError("a token in a CCID reader needs the simulator's --card-dir "
                                   "(the kernel stage's readers)")
            front_end = CardSocket(key, self._card_dir, spec.slot)
        else:
            front_end = VpcdCard(key, self._readers.reader_at(spec.slot), self._readers, self._monitor)
        entry = ManagedKey(key, front_end)
        self._keys[key_id] = entry
        return entry

    def _plugged_hid_key(self, key_id: object) -> tuple[SimulatedKey, Path]:
        entry = self._entry(key_id)
        if not isinstance(entry.front_end, HidNode) or not entry.front_end.plugged:
            raise ControlError(f"key {key_id!r} is no plugged HID key")
        return entry.key, entry.front_end.path

    def _free_node_index(self) -> int:
        taken = {entry.front_end.index for entry in self._keys.values() if isinstance(entry.front_end, HidNode)}
        return next(index for index in range(len(taken) + 1) if index not in taken)

    def _check_reader_free(self, entry: ManagedKey) -> None:
        card = entry.front_end
        if not isinstance(card, (VpcdCard, CardSocket)):
            return
        for other_id, other in self._keys.items():
            if other is not entry and type(other.front_end) is type(card) \
                    and other.front_end.reader == card.reader and other.front_end.plugged:
                raise ControlError(f"slot {self._readers.slot_of(card.reader)} already holds key {other_id}")

    def _entry(self, key_id: object) -> ManagedKey:
        entry = self._keys.get(key_id) if isinstance(key_id, int) and not isinstance(key_id, bool) else None
        if entry is None:
            raise ControlError(f"no key with id {key_id!r}")
        return entry

    async def _plug(self, entry: ManagedKey) -> None:
        entry.key.power_up()
        await entry.front_end.plug()
        entry.key.spec.plugged = True

    async def _unplug(self, entry: ManagedKey) -> None:
        await entry.front_end.unplug()
        entry.key.spec.plugged = False

    async def _rearrange_readers(self, entries: list[ReaderEntry]) -> None:
        """pcscd restarts with these entries; every card goes back into its reader, if it still exists."""
        cards = [entry for entry in self._keys.values()
                 if isinstance(entry.front_end, VpcdCard) and entry.front_end.plugged]
        held = self._readers.held
        await self._other_programs.pause_readers()
        for reader in held:
            await self._readers.release(reader)
        await asyncio.gather(*(entry.front_end.close() for entry in cards))
        self._readers_changed = True
        await self._readers.rearrange(entries)
        present = [entry for entry in cards if self._readers.slot_of(entry.front_end.reader) is not None]
        for entry in cards:
            entry.key.spec.plugged = entry in present
        await asyncio.gather(*(self._plug(entry) for entry in present))
        for reader in held:
            if self._readers.slot_of(reader) is not None:
                await self._readers.hold(reader)
        self._other_programs.resume_readers()
        for entry in self._keys.values():
            if isinstance(entry.front_end, VpcdCard):
                slot = self._readers.slot_of(entry.front_end.reader)
                entry.key.spec.slot = slot if slot is not None else entry.key.spec.slot

    async def _vanish(self, key_id: int) -> None:
        entry = self._keys.get(key_id)
        if entry is None:
            return
        await entry.front_end.drain(VANISH_GRACE)
        async with self._changes:
            # Unless a replug powered it up, or it was removed, while the host read.
            if entry.key.leaving and self._keys.get(key_id) is entry:
                await self._unplug(entry)

    def _start_background(self, coroutine: Coroutine[Any, Any, None]) -> None:
        task = asyncio.create_task(coroutine)
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    def _state_header(self) -> dict:
        """The key file's fields besides the keys, with the readers as they are now."""
        header = self._key_file.header_json()
        if self._readers_changed:
            header.pop("readers", None)
            header["readerEntries"] = [byte_string_json("name", entry.name) for entry in self._readers.entries]
        header.pop("heldReaders", None)
        header.pop("otherPrograms", None)   # they run now; a key file written back does not start them again
        held = sorted(slot for slot in map(self._readers.slot_of, self._readers.held) if slot is not None)
        if held:
            header["heldReaders"] = held
        return header

    def _describe(self, entry: ManagedKey) -> dict:
        spec = entry.key.spec
        return {"id": entry.key.id, "transport": spec.transport, "plugged": entry.front_end.plugged,
                "serial": spec.serial, **entry.front_end.describe()}
