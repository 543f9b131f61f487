"""No PIN outlives its wiping string in the program's memory, over a whole dialogue.

The program runs with the preload library quality_pin_watch (PIN_WATCH_LIBRARY).
It searches every block the program gives back to operator delete for the PINs
typed, and follows each PIN handed to libfido2 until its block comes back; and
whenever the program starts a credential list, by which time every PIN typed so
far has been used and dropped, it searches the whole live memory of the process
from inside (heap, stacks, anonymous mappings, the data of the program and its
libraries). The PINs reach the watch hex-encoded: the environment is searched too.
"""

from __future__ import annotations

import json
from pathlib import Path

from dialogue import ALL_PINS, CREDENTIAL_LIST_HEADER, PIN_ENTRIES, assert_dialogue_went_through, run_dialogue

# Adds the watch to the runner's preload list, for the program alone.
WITH_PIN_WATCH = ("sh", "-c", 'LD_PRELOAD="$LD_PRELOAD $PIN_WATCH_LIBRARY" exec "$@"', "with-pin-watch")


def named_pins(findings: list[dict]) -> list[dict]:
    """The findings with each PIN's index replaced by the PIN."""
    return [{**finding, "pin": ALL_PINS[finding["pin"]]} for finding in findings]


def test_no_pin_outlives_its_string(tmp_path: Path) -> None:
    report_path = tmp_path / "pin-watch.json"
    dialogue = run_dialogue(tmp_path, WITH_PIN_WATCH, {
        "PIN_WATCH_REPORT": str(report_path),
        "PIN_WATCH_PINS": ",".join(pin.encode().hex() for pin in ALL_PINS),
        "PIN_WATCH_SEARCH_AT": CREDENTIAL_LIST_HEADER,
    })
    assert_dialogue_went_through(dialogue)
    assert not any(pin in dialogue.output for pin in ALL_PINS)

    report = json.loads(report_path.read_text())
    assert report["watchedPins"] == len(ALL_PINS)

    # Released blocks. The watch saw the PINs' own blocks: each PIN typed
    # reached libfido2 at least once, always one that was typed, and every
    # copy handed over came back through operator delete (not from the stack
    # or a static buffer).
    assert report["blocksHoldingPin"] == 0, json.dumps(named_pins(report["leaks"]), indent=2)
    assert report["pinCopiesHanded"] >= PIN_ENTRIES
    assert report["handedPinsNotWatched"] == 0
    assert report["handedCopiesReleased"] == report["pinCopiesHanded"]
    assert report["sizeMismatches"] == 0

    # Live memory at every credential list: the stdio buffer of standard input,
    # the reader's stack and every other copy are gone.
    assert report["liveSearches"] == dialogue.output.count(CREDENTIAL_LIST_HEADER) >= 2
    assert report["livePinsFound"] == 0, json.dumps(named_pins(report["liveFinds"]), indent=2)
    assert not report["mapsTruncated"]
    searched = report["liveBytesSearched"]
    assert searched["stack"] > 0 and searched["file"] > 0, searched
    assert searched["heap"] + searched["anonymous"] > 0, searched

    # Meanwhile the process could neither be read by others nor dumped.
    assert report["dumpable"] == 0
    assert (report["coreLimitSoft"], report["coreLimitHard"]) == (0, 0)
