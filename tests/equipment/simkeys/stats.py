"""Round trips a key has served, for benchmarks that compare host tools."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field


@dataclass
class KeyStats:
    hid: bool = False                                    # a HID key: counts its node's open files too
    ctap: Counter = field(default_factory=Counter)       # per CTAP command and subcommand
    vendor: Counter = field(default_factory=Counter)     # per vendor command
    ctaphid: Counter = field(default_factory=Counter)    # per CTAPHID command (INIT, CBOR, ...)
    hid_frames_in: int = 0
    hid_frames_out: int = 0
    hid_reports_dropped: int = 0                         # input reports a full ring of an open file lost
    channel_busy: int = 0                                # requests answered CHANNEL_BUSY (another transaction ran)
    apdus: int = 0                                       # command APDUs from the reader
    open_connections: int = 0                            # open files of the node now
    max_open_connections: int = 0                        # the most open at once since the last reset

    def reset(self) -> None:
        self.ctap.clear()
        self.vendor.clear()
        self.ctaphid.clear()
        self.hid_frames_in = self.hid_frames_out = self.hid_reports_dropped = self.apdus = self.channel_busy = 0
        self.max_open_connections = self.open_connections   # those open now are open at once since

    def connection_opened(self) -> None:
        self.open_connections += 1
        self.max_open_connections = max(self.max_open_connections, self.open_connections)

    def connection_closed(self) -> None:
        self.open_connections -= 1

    def to_json(self) -> dict:
        counts = {
            "ctap": dict(self.ctap),
            "vendor": dict(self.vendor),
            "ctaphid": dict(self.ctaphid),
            "commands": sum(self.ctap.values()) + sum(self.vendor.values()),
            "hidFramesIn": self.hid_frames_in,
            "hidFramesOut": self.hid_frames_out,
            "apdus": self.apdus,
        }
        if self.hid:
            counts.update(hidReportsDropped=self.hid_reports_dropped, maxOpenConnections=self.max_open_connections,
                          channelBusy=self.channel_busy)
        return counts
