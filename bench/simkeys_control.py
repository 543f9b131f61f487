"""The simulator's control interface, for the measuring scripts that run under the runner."""

from __future__ import annotations

import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "equipment"))

from simkeys.client import ControlClient  # noqa: E402

__all__ = ["ControlClient", "all_stats"]


def all_stats(control: ControlClient) -> list[dict]:
    """The counters of every key since the last reset."""
    return control.request({"op": "stats"})["keys"]
