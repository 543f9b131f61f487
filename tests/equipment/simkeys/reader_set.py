"""The readers of the private pcscd: vpcd entries in pcscd's order, and the clients holding readers.

Each entry gives two readers, "<name> 00 00" and "<name> 00 01", and pcscd
lists the entries' readers in the entries' order: a reader's slot (its place
in SCardListReaders, libfido2's pcsc://slotN) is twice its entry's position,
plus one for the second reader. A card stays in its reader when the entries
are reordered, and so changes slot. Entry ids are never reused.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .control_error import ControlError
from .keyfile import byte_string_json
from .pcscd import PrivatePcscd, ReaderEntry, ReaderSlot
from .reader_holder import ReaderHolder, ReaderHoldError


@dataclass(frozen=True)
class ReaderId:
    """A reader by what it is, whatever its slot: its entry, and which of the entry's two readers."""

    entry: int
    index: int


class ReaderSet:
    def __init__(self, pcscd_dir: Optional[Path], names: list[bytes]) -> None:
        """`pcscd_dir` None: no reader service at all."""
        self._pcscd = PrivatePcscd(pcscd_dir) if pcscd_dir is not None else None
        self._entries = [ReaderEntry(entry_id, name) for entry_id, name in enumerate(names)]
        self._next_entry_id = len(names)
        self._holders: dict[ReaderId, ReaderHolder] = {}

    @property
    def pcscd_pid(self) -> Optional[int]:
        return self._pcscd.pid if self._pcscd is not None else None

    @property
    def entries(self) -> list[ReaderEntry]:
        return list(self._entries)

    async def start(self) -> None:
        if self._pcscd is not None:
            await self._pcscd.start(self._entries)

    def stop(self) -> None:
        if self._pcscd is not None:
            self._pcscd.stop()

    # --- where a reader is -----------------------------------------------------------------

    def slot_of(self, reader: ReaderId) -> Optional[int]:
        """The reader's slot now; None when its entry was removed."""
        for position, entry in enumerate(self._entries):
            if entry.id == reader.entry:
                return 2 * position + reader.index
        return None

    def reader_at(self, slot: object) -> ReaderId:
        if not isinstance(slot, int) or isinstance(slot, bool) or not 0 <= slot < 2 * len(self._entries):
            raise ControlError(f"slot {slot!r} does not exist: there are {2 * len(self._entries)} readers")
        return ReaderId(self._entries[slot // 2].id, slot % 2)

    def slot(self, reader: ReaderId) -> Optional[ReaderSlot]:
        """The reader as pcscd now offers it (its slot, name and vpcd port), None when it is gone."""
        slot = self.slot_of(reader)
        if slot is None or self._pcscd is None or slot >= len(self._pcscd.readers):
            return None
        return self._pcscd.readers[slot]

    # --- changing the readers --------------------------------------------------------------

    def new_entry(self, name: bytes) -> ReaderEntry:
        if any(entry.name == name for entry in self._entries):
            raise ControlError(f"a reader entry named {name!r} exists: pcscd would list two readers of that name")
        entry, self._next_entry_id = ReaderEntry(self._next_entry_id, name), self._next_entry_id + 1
        return entry

    def entry(self, entry_id: object) -> ReaderEntry:
        entry = next((entry for entry in self._entries if entry.id == entry_id and not isinstance(entry_id, bool)),
                     None)
        if entry is None:
            raise ControlError(f"no reader entry with id {entry_id!r}")
        return entry

    async def rearrange(self, entries: list[ReaderEntry]) -> None:
        """Restarts pcscd with these entries in this order; returns once it lists their readers."""
        if self._pcscd is None:
            raise ControlError("no pcscd runs: the key file has \"readers\": 0 without \"pcscd\": true")
        self._entries = list(entries)
        await self._pcscd.restart(self._entries)

    # --- readers held by another client -----------------------------------------------------

    @property
    def held(self) -> list[ReaderId]:
        """The readers given to a holder (and not released)."""
        return list(self._holders)

    def holds(self, reader: ReaderId) -> bool:
        """Whether a holder keeps the reader in a transaction now."""
        holder = self._holders.get(reader)
        return holder is not None and holder.held

    async def hold(self, reader: ReaderId) -> None:
        slot = self.slot(reader)
        if slot is None:
            raise ControlError(f"{reader} is no reader of pcscd's")
        if reader in self._holders:
            return
        holder = ReaderHolder(slot.name)
        try:
            await holder.start()
        except ReaderHoldError as error:
            raise ControlError(str(error)) from None
        self._holders[reader] = holder

    async def release(self, reader: ReaderId) -> None:
        holder = self._holders.pop(reader, None)
        if holder is not None:
            await holder.stop()

    # --- what the control interface shows --------------------------------------------------

    def describe(self, reader: ReaderId) -> dict:
        """`entry`, `slot`, `reader` (or `readerHex`) and `path`; a reader that is gone has none but its entry."""
        slot = self.slot(reader)
        if slot is None:
            return {"entry": reader.entry, "slot": None, "reader": None, "path": None}
        return {"entry": reader.entry, "slot": slot.slot, **byte_string_json("reader", slot.name),
                "path": f"pcsc://slot{slot.slot}"}
