#!/usr/bin/python3
"""A credential listing by the program and by the peer on the same key, run under the runner.

The program: from the PIN being sent to the credential list being shown.
The peer: `fido2-token -L -r`, then `-L -k` for each relying party, each
call from spawn to exit, added up. The key's counters are reset before each
side and read after it. Runs alternate the sides, program first.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from key_sets import PIN
from peer_listing import list_credentials
from program_dialogue import ProgramDialogue
from round_trips import summarize
from simkeys_control import ControlClient


def list_with_program(program: str, key_id: int, control: ControlClient) -> dict:
    with ProgramDialogue([program]) as dialogue:
        dialogue.wait_key_list()
        dialogue.select_key(1)
        control.reset_stats(key_id)
        sent, shown, credentials = dialogue.enter_listing_pin(PIN)
        stats = control.stats(key_id)
        dialogue.exit_program()
    return {"wallSeconds": shown - sent, "credentials": credentials, "roundTrips": summarize([stats])}


def list_with_peer(node: str, key_id: int, control: ControlClient) -> dict:
    control.reset_stats(key_id)
    listing = list_credentials(node, PIN)
    stats = control.stats(key_id)
    return {"wallSeconds": listing.seconds, "cpuSeconds": listing.cpu_seconds, "calls": listing.calls,
            "credentials": listing.credentials, "roundTrips": summarize([stats])}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--relying-parties", type=int, required=True)
    parser.add_argument("--credentials", type=int, required=True, help="credentials on the key")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", type=Path, required=True)
    arguments = parser.parse_args()

    with ControlClient() as control:
        (key,) = control.list()
        program_runs, peer_runs = [], []
        for _ in range(arguments.runs):
            program_runs.append(list_with_program(arguments.program, key["id"], control))
            peer_runs.append(list_with_peer(key["node"], key["id"], control))
    for side, runs in (("program", program_runs), ("peer", peer_runs)):
        listed = {run["credentials"] for run in runs}
        if listed != {arguments.credentials}:
            raise RuntimeError(f"the {side} listed {sorted(listed)} credentials, not {arguments.credentials}")
    arguments.out.write_text(json.dumps({"relyingParties": arguments.relying_parties,
                                         "credentials": arguments.credentials,
                                         "program": program_runs, "peer": peer_runs}, indent=1))


if __name__ == "__main__":
    main()
