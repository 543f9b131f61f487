"""What simulated keys counted, summed over keys and condensed for the results page."""

from __future__ import annotations

from collections import Counter
from typing import Iterable

from latency_model import LATENCY_MS

# libfido2 sends CTAPHID INIT on every open; it is a round trip of its own,
# outside the CTAP command counts.
INIT = "CTAPHID INIT"


def summarize(key_stats: Iterable[dict]) -> dict:
    """Merges the STATS of several keys into one summary."""
    commands: Counter[str] = Counter()
    hid_frames_in = hid_frames_out = 0
    for stats in key_stats:
        commands.update(stats["ctap"])
        commands.update({f"vendor.{name}": count for name, count in stats["vendor"].items()})
        if stats["ctaphid"].get("INIT"):
            commands[INIT] += stats["ctaphid"]["INIT"]
        hid_frames_in += stats["hidFramesIn"]
        hid_frames_out += stats["hidFramesOut"]
    return {"commands": dict(sorted(commands.items())),
            "hidFramesIn": hid_frames_in, "hidFramesOut": hid_frames_out}


def ctap_count(summary: dict) -> int:
    """CTAP commands: every counted command but INIT and the vendor command."""
    return sum(count for name, count in summary["commands"].items()
               if name != INIT and not name.startswith("vendor."))


def round_trip_count(summary: dict) -> int:
    """CTAP commands, vendor commands and INIT exchanges."""
    return sum(summary["commands"].values())


def describe(commands: dict) -> str:
    """`name count` pairs, largest first, for a table cell."""
    ordered = sorted(commands.items(), key=lambda item: (-item[1], item[0]))
    return ", ".join(f"{name} {count}" for name, count in ordered if count)


def beyond(measured: dict, expected: dict) -> dict:
    """Counts in `measured` above those of `expected`: the extra round trips."""
    return {name: count for name, count in difference(measured, expected).items() if count > 0}


def difference(measured: dict, expected: dict) -> dict:
    """Counts in `measured` beyond `expected` (positive) or short of it (negative)."""
    names = set(measured) | set(expected)
    return {name: measured.get(name, 0) - expected.get(name, 0)
            for name in sorted(names) if measured.get(name, 0) != expected.get(name, 0)}


def simulated_seconds(commands: dict) -> float:
    """The time the key spent in its latencies on these commands; INIT costs none.
    A command's class is the part of its name before the dot ("clientPin.getKeyAgreement")."""
    milliseconds = sum(count * LATENCY_MS.get(name.split(".", 1)[0], LATENCY_MS["default"])
                       for name, count in commands.items() if name != INIT)
    return milliseconds / 1000
