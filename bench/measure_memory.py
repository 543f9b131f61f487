#!/usr/bin/python3
"""The program's memory over a whole dialogue, run under the runner.

The dialogue: key list, select the first key, PIN, credential list, delete
the first credential, back to the list (key check and PIN again), exit.
Without --massif: the peak resident set (VmHWM) and the make-up of the
resident set (/proc/PID/smaps_rollup), both read on the last credential
list, before the exit. With --massif FILE: the same dialogue under valgrind's
massif, which writes its heap profile to FILE.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Optional

from key_sets import PIN
from process_memory import peak_resident_set_kib, resident_set_make_up
from program_dialogue import ProgramDialogue

# valgrind runs the program some tens of times slower.
VALGRIND_TIMEOUT_SECONDS = 600


def run_dialogue(argv: list[str], timeout: float) -> dict:
    with ProgramDialogue(argv, timeout=timeout) as dialogue:
        _, keys = dialogue.wait_key_list()
        dialogue.select_key(1)
        _, _, listed = dialogue.enter_listing_pin(PIN)
        dialogue.delete_credential(1, PIN)
        dialogue.back_to_credentials()
        _, _, listed_again = dialogue.enter_listing_pin(PIN)
        make_up = resident_set_make_up(dialogue.pid)
        peak = peak_resident_set_kib(dialogue.pid)
        report = dialogue.exit_program()
    if listed_again != listed - 1:
        raise RuntimeError(f"{listed} credentials before the deletion, {listed_again} after")
    return {"keys": keys, "credentials": listed, "peakRssKiB": peak,
            "rusageMaxRssKiB": report.usage.ru_maxrss,
            "residentSetKiB": make_up}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--massif", type=Path, help="run under massif, writing its profile here")
    parser.add_argument("--out", type=Path, required=True)
    arguments = parser.parse_args()

    massif: Optional[Path] = arguments.massif
    if massif is None:
        result = run_dialogue([arguments.program], timeout=60)
    else:
        result = run_dialogue(["valgrind", "--tool=massif", f"--massif-out-file={massif}", arguments.program],
                              timeout=VALGRIND_TIMEOUT_SECONDS)
        # valgrind's own resident set says nothing about the program's.
        result = {"keys": result["keys"], "credentials": result["credentials"], "massifFile": str(massif)}
    arguments.out.write_text(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
