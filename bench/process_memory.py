"""The resident set of a running process, from /proc.

rusage's ru_maxrss is of no use for a spawned child: Linux carries the
high-water mark of the address space the child had before its exec (its
parent's, for a vfork) into it. VmHWM belongs to the program's own address
space.
"""

from __future__ import annotations

from pathlib import Path


def peak_resident_set_kib(pid: int) -> int:
    """VmHWM: the highest resident set of the process's address space so far."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmHWM for process {pid}")


def resident_set_make_up(pid: int) -> dict[str, int]:
    """The kB fields of smaps_rollup now: Rss, Pss, Anonymous, Shared_Clean, ..."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0])
    return fields
