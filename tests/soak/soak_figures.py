"""The figures of a soak run: dialogues, keys, faults injected by kind, what the dialogues did."""

from __future__ import annotations

import time
from collections import Counter
from dataclasses import dataclass, field

from dialogue import DialogueRecord
from key_choice import is_makers_key, string_of
from shown_text import visible


@dataclass
class SoakFigures:
    started: float = field(default_factory=time.monotonic)
    dialogues: int = 0
    failed_dialogues: int = 0
    endings: Counter = field(default_factory=Counter)
    keys: Counter = field(default_factory=Counter)
    faults: Counter = field(default_factory=Counter)
    counts: Counter = field(default_factory=Counter)
    disturbances: Counter = field(default_factory=Counter)
    other_programs: Counter = field(default_factory=Counter)

    def add(self, keys: list[dict], after: list[dict], record: DialogueRecord, failed: bool,
            other_programs: Counter) -> None:
        self.dialogues += 1
        self.failed_dialogues += failed
        self.endings["hang" if record.hang else record.ending or "broken off"] += 1
        for key in keys:
            self.keys[_kind(key)] += 1
            self.faults.update(key.get("faults", {}).keys())
            if key.get("latencyMs"):
                self.counts["keys with latencies"] += 1
        self.counts["keys vanished"] += sum(not key["plugged"] for key in after)
        self.counts["inputs typed"] += len(record.inputs) - sum(record.disturbances.values())
        self.disturbances.update(record.disturbances)
        self.other_programs.update(other_programs)
        self.counts["keys with hostile names"] += sum(_has_hostile_name(key) for key in keys)
        self.counts["PIN prompts"] += record.pin_prompts
        self.counts["credential lists"] += record.credential_lists
        self.counts["right PINs"] += sum(key.right_pins for key in record.keys.values())
        self.counts["wrong PINs"] += sum(key.wrong_pins for key in record.keys.values())
        self.counts["deletions reported"] += sum(len(key.reported_deletions) for key in record.keys.values())

    def summary(self) -> str:
        seconds = time.monotonic() - self.started
        faults_injected = sum(self.faults.values())
        lines = [
            f"dialogues: {self.dialogues} in {seconds:.0f} s, {self.failed_dialogues} with findings",
            "endings: " + _listing(self.endings),
            "keys: " + _listing(self.keys),
            f"faults injected: {faults_injected} (" + _listing(self.faults) + ")",
            "at prompts: " + _listing(self.disturbances),
            "other programs beside the dialogues: " + _listing(self.other_programs),
            "dialogues did: " + _listing(self.counts),
        ]
        return "\n".join(lines)


def _kind(key: dict) -> str:
    kind = key["transport"] + (" maker" if is_makers_key(key) else " foreign")
    return kind + (" U2F-only" if not key.get("fido2", True) else "")


def _has_hostile_name(key: dict) -> bool:
    """Whether a name of the key holds a control, an invisible character that changes how the line reads, a
    zero byte or bytes that are not UTF-8: anything the program escapes but the backslashes of plain names."""
    names = [string_of(key, "product")] + [string_of(credential, name) for credential in key.get("credentials", [])
                                            for name in ("rpId", "userName", "displayName")]
    plain = [raw.replace(b"\\", b"") for raw in names if raw is not None]
    return any(visible(raw) != raw.decode(errors="replace") for raw in plain)


def _listing(counter: Counter) -> str:
    return ", ".join(f"{name} {count}" for name, count in sorted(counter.items())) or "none"
