"""Round trips a key has served, for benchmarks that compare host tools."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field


@dataclass
class KeyStats:
    ctap: Counter = field(default_factory=Counter)       # per CTAP command and subcommand
    vendor: Counter = field(default_factory=Counter)     # per vendor command
    ctaphid: Counter = field(default_factory=Counter)    # per CTAPHID command (INIT, CBOR, ...)
    hid_frames_in: int = 0
    hid_frames_out: int = 0
    apdus: int = 0                                       # command APDUs from the reader

    def reset(self) -> None:
        self.ctap.clear()
        self.vendor.clear()
        self.ctaphid.clear()
        self.hid_frames_in = self.hid_frames_out = self.apdus = 0

    def to_json(self) -> dict:
        return {
            "ctap": dict(self.ctap),
            "vendor": dict(self.vendor),
            "ctaphid": dict(self.ctaphid),
            "commands": sum(self.ctap.values()) + sum(self.vendor.values()),
            "hidFramesIn": self.hid_frames_in,
            "hidFramesOut": self.hid_frames_out,
            "apdus": self.apdus,
        }
