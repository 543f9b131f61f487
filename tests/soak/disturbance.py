"""What happens to the keys and readers while the program waits at a prompt.

Now and then, between two inputs, a key is pulled out or plugged in again (a
power cycle), or the readers change as on a desk where readers come and go:
they are reordered (every card stays in its reader, whose slot changes), a
reader comes in at some place, one goes (with the card in it, whose key then
vanishes for the rest of the dialogue), or another program holds a reader in a
transaction, or lets it go. Other programs of the desktop take a reader or a
USB key of the dialogue's, or one of them stops (neighbours.py). After the
dialogue the readers are put back as the soak has them, no reader stays held
and every other program is stopped.
"""

from __future__ import annotations

import random
import sys
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "equipment"))

from neighbours import PROMPT_DELAY_MS, choose_program, describe  # noqa: E402
from simkeys.client import ControlClient, ControlRequestError, byte_string  # noqa: E402

MAX_READER_ENTRIES = 8
READER_SUFFIX = b" 00 00"      # of the first of an entry's two readers
# Each disturbance and how often it is drawn, against the others.
WEIGHTS = {"unplug": 3, "replug": 3, "reorder-readers": 2, "add-reader": 1, "remove-reader": 1,
           "hold-reader": 1, "release-reader": 1, "other-program": 2, "stop-other-program": 1}


def reader_entries(control: ControlClient) -> list[tuple[int, bytes]]:
    """The vpcd entries in pcscd's order: (entry id, name)."""
    return [(reader["entry"], byte_string(reader, "reader")[:-len(READER_SUFFIX)])
            for reader in control.readers() if reader["slot"] % 2 == 0]


class Hands:
    """The hands of one dialogue on the equipment; `key_ids` are the simulator's ids of its keys."""

    def __init__(self, control: ControlClient, key_ids: list[int], layout: list[bytes]) -> None:
        self._control = control
        self._key_ids = key_ids
        self._layout = layout           # the soak's reader entries, by name, in order
        self._readers_changed = False
        self._spare_readers = 0
        self._programs: list[int] = []      # the other programs started for the dialogue
        self.programs_started: Counter = Counter()     # by kind

    def act(self, rng: random.Random) -> tuple[str, str]:
        """Does one random thing to a key or the readers; says which kind of thing, and what exactly."""
        kind = rng.choices(list(WEIGHTS), weights=list(WEIGHTS.values()))[0]
        return kind, self._do(rng, kind)

    def _do(self, rng: random.Random, kind: str) -> str:
        if kind in ("unplug", "replug"):
            return self._plug(rng, kind)
        if kind in ("hold-reader", "release-reader"):
            return self._hold(rng, kind)
        if kind == "other-program":
            return self.start_other_program(rng, PROMPT_DELAY_MS)
        if kind == "stop-other-program":
            return self._stop_other_program(rng)
        self._readers_changed = True
        entries = reader_entries(self._control)
        if kind == "reorder-readers":
            order = [entry for entry, _ in entries]
            rng.shuffle(order)
            self._control.reorder_readers(order)
            return f"readers reordered: entries {order}"
        if (kind == "add-reader" and len(entries) < MAX_READER_ENTRIES) or not entries:
            self._spare_readers += 1
            position = rng.randint(0, len(entries))
            self._control.add_reader(f"Spare reader {self._spare_readers}", position)
            return f"a reader comes in at entry {position}"
        entry, name = rng.choice(entries)
        self._control.remove_reader(entry)
        return f"reader entry {name!r} taken out"

    def start_other_program(self, rng: random.Random, delay_ms: tuple[int, int]) -> str:
        """Another program that takes one of the dialogue's keys or readers after a random delay."""
        keys = [key for key in self._control.list() if key["id"] in self._key_ids]
        program = choose_program(rng, keys, self._control.readers(), delay_ms)
        if program is None:
            return "(no key or reader for another program)"
        try:
            self._programs.append(self._control.start_other_program(program)["id"])
        except ControlRequestError as refused:      # a key pulled out meanwhile, say
            return f"({describe(program)}: not started: {refused})"
        self.programs_started[program["kind"]] += 1
        return describe(program)

    def _stop_other_program(self, rng: random.Random) -> str:
        running = self._running_programs()
        if not running:
            return "(no other program to stop)"
        program = rng.choice(running)
        self._control.stop_other_program(program)
        return f"other program {program} stopped"

    def _running_programs(self) -> list[int]:
        return [program["id"] for program in self._control.other_programs()
                if program["id"] in self._programs and program["state"] in ("waiting", "running")]

    def restore(self) -> None:
        """No other program running, no reader held, the soak's readers in the soak's order."""
        for program in self._running_programs():
            self._control.stop_other_program(program)
        for reader in self._control.readers():
            if reader["held"]:
                self._control.release_reader(reader["slot"])
        if not self._readers_changed:
            return
        for entry, name in reader_entries(self._control):
            if name not in self._layout:
                self._control.remove_reader(entry)
        present = {name for _, name in reader_entries(self._control)}
        for name in self._layout:
            if name not in present:
                self._control.add_reader(name)
        by_name = {name: entry for entry, name in reader_entries(self._control)}
        self._control.reorder_readers([by_name[name] for name in self._layout])

    def _plug(self, rng: random.Random, kind: str) -> str:
        index = rng.randrange(len(self._key_ids))
        key_id = self._key_ids[index]
        described = next(key for key in self._control.list() if key["id"] == key_id)
        if described["transport"] == "pcsc" and described["slot"] is None:
            return f"({kind} of key {index}: its reader was taken out)"
        self._control.request({"op": kind, "id": key_id})
        return f"{kind} of key {index}"

    def _hold(self, rng: random.Random, kind: str) -> str:
        readers = self._control.readers()
        if kind == "release-reader":
            held = [reader["slot"] for reader in readers if reader["held"]]
            if not held:
                return "(no reader held to release)"
            slot = rng.choice(held)
            self._control.release_reader(slot)
            return f"reader slot {slot} released"
        if not readers:
            return "(no reader to hold)"
        # Mostly a reader with a key of the dialogue in it.
        with_keys = [reader["slot"] for reader in readers if reader["key"] in self._key_ids]
        slot = rng.choice(with_keys) if with_keys and rng.random() < 0.8 else rng.randrange(len(readers))
        try:
            self._control.hold_reader(slot)
        except ControlRequestError as refused:
            # The program's transaction waits on a card that holds an APDU (pcscd has no time-out): the
            # other program gives up after its 10 s, and takes the reader once it is free, only to let go.
            return f"(reader slot {slot} not held: {refused})"
        return f"reader slot {slot} held by another program"
