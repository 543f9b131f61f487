"""The set of keys one simulator process serves, and what can be done to them.

Key ids are positions in the key file, then added keys in order; they are never
reused. HID keys get node indexes in file order, added keys the lowest free
index, and a replugged key keeps its index. Plugging a key powers it up, which
ends a PIN-authentication block; its persistent state stays.

A key told to vanish after N commands leaves the bus once the host has read
its answer to the N-th, as a key pulled out right after answering usually
does; a host that does not read it gets VANISH_GRACE seconds.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Coroutine, Optional, Union

from .hid_node import HidNode
from .keyfile import BuildSettings, Faults, KeyFile, KeySpec, parse_latency
from .pcsc_monitor import PcscMonitor
from .simulated_key import SimulatedKey
from .vpcd_card import ReaderSlot, VpcdCard

FrontEnd = Union[HidNode, VpcdCard]
VANISH_GRACE = 2.0   # seconds a leaving key waits for the host to read its last answer


class ControlError(ValueError):
    """A request the simulator cannot carry out; the text says why."""


@dataclass
class ManagedKey:
    key: SimulatedKey
    front_end: FrontEnd


class Simulator:
    def __init__(self, settings: BuildSettings, vhid_dir: Path, readers: list[ReaderSlot],
                 key_file_header: dict, monitor: PcscMonitor) -> None:
        """`key_file_header` holds the key file's fields besides the keys, for the state."""
        self._settings = settings
        self._vhid_dir = vhid_dir
        self._readers = readers
        self._key_file_header = key_file_header
        self._monitor = monitor
        self._keys: dict[int, ManagedKey] = {}
        self._next_id = 0
        self._changes = asyncio.Lock()
        self._background: set[asyncio.Task] = set()

    async def load(self, key_file: KeyFile) -> None:
        """Creates the keys of a key file and plugs them all, in parallel."""
        async with self._changes:
            managed = [self._create(spec) for spec in key_file.keys]
            await asyncio.gather(*(self._plug(entry) for entry in managed if entry.key.spec.plugged))

    async def add(self, spec: KeySpec) -> dict:
        async with self._changes:
            if spec.plugged:
                self._check_slot_free(spec, None)
            entry = self._create(spec)
            if spec.plugged:
                try:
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
            self._check_slot_free(entry.key.spec, key_id)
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
            entry.key.spec.faults = new_faults
        if new_latency is not None:
            entry.key.spec.latency_ms = new_latency
        return self._describe(entry)

    def list(self) -> list[dict]:
        return [self._describe(entry) for entry in self._keys.values()]

    def state(self) -> dict:
        keys = [{"id": key_id, **entry.key.spec.to_json()} for key_id, entry in self._keys.items()]
        return {**self._key_file_header, "keys": keys}

    def stats(self, key_id: int) -> dict:
        return {"id": key_id, **self._entry(key_id).key.stats.to_json()}

    def all_stats(self) -> list[dict]:
        return [self.stats(key_id) for key_id in self._keys]

    def reset_stats(self, key_id: Optional[int]) -> None:
        entries = [self._entry(key_id)] if key_id is not None else list(self._keys.values())
        for entry in entries:
            entry.key.stats.reset()

    async def close(self) -> None:
        for task in self._background:
            task.cancel()
        async with self._changes:
            await asyncio.gather(*(entry.front_end.unplug() for entry in self._keys.values()
                                   if isinstance(entry.front_end, HidNode)))
            await asyncio.gather(*(entry.front_end.close() for entry in self._keys.values()
                                   if isinstance(entry.front_end, VpcdCard)))

    def _create(self, spec: KeySpec) -> ManagedKey:
        key_id, self._next_id = self._next_id, self._next_id + 1
        key = SimulatedKey(key_id, spec, self._settings)
        key.on_vanish = lambda: self._start_background(self._vanish(key_id))
        front_end: FrontEnd
        if spec.transport == "hid":
            front_end = HidNode(key, self._vhid_dir, self._free_node_index())
        else:
            if spec.slot >= len(self._readers):
                raise ControlError(f"slot {spec.slot} does not exist: there are {len(self._readers)} readers")
            front_end = VpcdCard(key, self._readers[spec.slot], self._monitor)
        entry = ManagedKey(key, front_end)
        self._keys[key_id] = entry
        return entry

    def _free_node_index(self) -> int:
        taken = {entry.front_end.index for entry in self._keys.values() if isinstance(entry.front_end, HidNode)}
        return next(index for index in range(len(taken) + 1) if index not in taken)

    def _check_slot_free(self, spec: KeySpec, key_id: Optional[int]) -> None:
        if spec.transport != "pcsc":
            return
        for other_id, entry in self._keys.items():
            if other_id != key_id and entry.key.spec.transport == "pcsc" \
                    and entry.key.spec.slot == spec.slot and entry.front_end.plugged:
                raise ControlError(f"slot {spec.slot} already holds key {other_id}")

    def _entry(self, key_id: Optional[int]) -> ManagedKey:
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

    def _describe(self, entry: ManagedKey) -> dict:
        spec = entry.key.spec
        return {"id": entry.key.id, "transport": spec.transport, "plugged": entry.front_end.plugged,
                "serial": spec.serial, **entry.front_end.describe()}
