"""No heap block of the program's own keeps a PIN once released, over a whole dialogue.

The program runs with the preload library quality_pin_watch (PIN_WATCH_LIBRARY):
it searches every block the program gives back to operator delete for the
PINs typed, and follows each PIN handed to libfido2 until its block comes back.
"""

from __future__ import annotations

import json
from pathlib import Path

from dialogue import ALL_PINS, PIN_ENTRIES, assert_dialogue_went_through, run_dialogue

# Adds the watch to the runner's preload list, for the program alone.
WITH_PIN_WATCH = ("sh", "-c", 'LD_PRELOAD="$LD_PRELOAD $PIN_WATCH_LIBRARY" exec "$@"', "with-pin-watch")


def test_no_released_block_of_the_program_keeps_a_pin(tmp_path: Path) -> None:
    report_path = tmp_path / "pin-watch.json"
    dialogue = run_dialogue(tmp_path, WITH_PIN_WATCH, {
        "PIN_WATCH_REPORT": str(report_path),
        "PIN_WATCH_SECRETS": "\n".join(ALL_PINS),
    })
    assert_dialogue_went_through(dialogue)
    assert not any(pin in dialogue.output for pin in ALL_PINS)

    report = json.loads(report_path.read_text())
    assert report["watchedPins"] == len(ALL_PINS)
    assert report["blocksHoldingPin"] == 0, json.dumps(report["leaks"], indent=2)
    # The watch saw the PINs' own blocks: each PIN typed reached libfido2 at
    # least once, always one that was typed, and every copy handed over came
    # back through operator delete (not from the stack or a static buffer).
    assert report["pinCopiesHanded"] >= PIN_ENTRIES
    assert report["handedPinsNotWatched"] == 0
    assert report["handedCopiesReleased"] == report["pinCopiesHanded"]
    assert report["sizeMismatches"] == 0

