#!/usr/bin/python3
"""Time to the first screen, run under the runner beside the attached keys.

Each run starts the program, waits for the prompt of its key list, answers
"E" and reaps it: wall time from the spawn to the prompt, CPU time
(user + system) of the whole process from its rusage. The peer's device
listing, `fido2-token -L`, is timed the same way, from spawn to exit, and
so is /bin/true, the cost of starting any process here.
The first run of each is a warm-up and is not kept.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from peer_listing import FIDO2_TOKEN
from process_memory import peak_resident_set_kib
from program_dialogue import ProgramDialogue
from round_trips import summarize
from simkeys_control import ControlClient, all_stats
from terminal_child import ExitReport, TerminalChild


def _times(wall_seconds: float, report: ExitReport) -> dict:
    return {"wallSeconds": wall_seconds,
            "userSeconds": report.usage.ru_utime, "systemSeconds": report.usage.ru_stime}


def time_program(program: str, expected_keys: int, control: ControlClient) -> dict:
    control.reset_stats()
    with ProgramDialogue([program]) as dialogue:
        shown, listed = dialogue.wait_key_list()
        peak = peak_resident_set_kib(dialogue.pid)
        report = dialogue.exit_program()
    if listed != expected_keys:
        raise RuntimeError(f"the first screen lists {listed} keys, not {expected_keys}")
    return {**_times(shown - dialogue.started, report), "peakRssKiB": peak,
            "roundTrips": summarize(all_stats(control))}


def time_peer(control: ControlClient) -> dict:
    control.reset_stats()
    with TerminalChild([FIDO2_TOKEN, "-L"]) as child:
        report = child.wait_exit()
    if report.status != 0:
        raise RuntimeError(f"{FIDO2_TOKEN} -L failed ({report.status})")
    return {**_times(report.seconds - child.started, report), "roundTrips": summarize(all_stats(control))}


def time_spawn_baseline() -> dict:
    """/bin/true started and reaped the same way: the cost of a process as such."""
    with TerminalChild(["/bin/true"]) as child:
        report = child.wait_exit()
    return _times(report.seconds - child.started, report)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--keys", type=int, required=True, help="maker's keys attached")
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--out", type=Path, required=True)
    arguments = parser.parse_args()

    with ControlClient() as control:
        time_program(arguments.program, arguments.keys, control)
        time_peer(control)
        program_runs, peer_runs, baseline_runs = [], [], []
        for _ in range(arguments.runs):
            program_runs.append(time_program(arguments.program, arguments.keys, control))
            peer_runs.append(time_peer(control))
            baseline_runs.append(time_spawn_baseline())
    arguments.out.write_text(json.dumps({"keys": arguments.keys, "program": program_runs, "peer": peer_runs,
                                         "baseline": baseline_runs}, indent=1))


if __name__ == "__main__":
    main()
