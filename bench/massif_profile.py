"""The heap peak of a valgrind massif profile."""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

_SNAPSHOT_FIELD = re.compile(r"^(mem_heap_B|mem_heap_extra_B)=(\d+)$", re.MULTILINE)


@dataclass(frozen=True)
class HeapPeak:
    useful_bytes: int      # what the program asked for
    total_bytes: int       # with the allocator's overhead


def heap_peak(profile: Path) -> HeapPeak:
    """The snapshot with the most heap, useful plus overhead."""
    values = _SNAPSHOT_FIELD.findall(profile.read_text())
    useful = [int(value) for name, value in values if name == "mem_heap_B"]
    extra = [int(value) for name, value in values if name == "mem_heap_extra_B"]
    if not useful or len(useful) != len(extra):
        raise ValueError(f"{profile} is not a massif profile")
    total, peak_useful = max((u + e, u) for u, e in zip(useful, extra))
    return HeapPeak(peak_useful, total)
