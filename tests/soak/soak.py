"""Soak: random dialogues of plovrin-credman against simulated keys with random faults.

    soak.py [--dialogues N] [--seconds S] [--seed SEED] [--only INDEX] [--findings DIR]

Each dialogue gets one to three fresh keys (added through the simulator's
control interface, removed afterwards), now and then other programs that take
its keys and readers (neighbours.py), and a random script of inputs, all
drawn from the run's seed and the dialogue's index. Every dialogue must end
with exit status 0, each step within the program's bounds (step_bounds.py),
with the terminal's echo on, without the PIN in the output, and leave the keys
as the dialogue explains them (see key_state_check.py). A dialogue with findings is written to a file under DIR,
with the command that replays it.

The soak runs beside one set of simulated keys: started alone, it starts itself
again under scripts/with-simulated-keys with readers.json (four empty readers,
one pair with a name a terminal would obey).
The program is $PLOVRIN_CREDMAN, or plovrin-credman in $PLOVRIN_BUILD_DIR.
"""

from __future__ import annotations

import argparse
import os
import random
import secrets
import sys
import time
from pathlib import Path

SOAK_DIR = Path(__file__).resolve().parent
REPO_ROOT = SOAK_DIR.parent.parent
sys.path[:0] = [str(SOAK_DIR), str(REPO_ROOT / "tests" / "e2e"), str(REPO_ROOT / "tests" / "equipment")]

from console_session import PROGRAM_NAME, RUNNER  # noqa: E402
from dialogue import Dialogue, DialogueRecord  # noqa: E402
from disturbance import Hands, reader_entries  # noqa: E402
from finding_report import write_finding_report  # noqa: E402
from key_choice import KeySet, choose_key_set  # noqa: E402
from key_state_check import check_key  # noqa: E402
from neighbours import NEIGHBOUR_CHANCE, START_DELAY_MS  # noqa: E402
from simkeys.client import ControlClient, ControlRequestError  # noqa: E402
from soak_figures import SoakFigures  # noqa: E402

READERS = SOAK_DIR / "readers.json"
# Far above the slowest step: a few dozen commands at the slowest latency, or the vendor channel's time limits.
READ_TIMEOUT_SECONDS = 90.0
HEALTH_TIMEOUT_SECONDS = 5.0
LOG_TAIL_LINES = 40


class EquipmentError(RuntimeError):
    """The simulated keys failed: the soak cannot go on, and it is no finding about the program."""


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dialogues", type=int, default=300, help="how many dialogues at most")
    parser.add_argument("--seconds", type=float, default=0, help="start no dialogue after this time (0: no limit)")
    parser.add_argument("--seed", default=None, help="the run's seed (default: a random one, printed)")
    parser.add_argument("--only", type=int, default=None, help="run this one dialogue of the seed")
    parser.add_argument("--verbose", action="store_true", help="a line for every dialogue")
    parser.add_argument("--findings", type=Path, default=Path.cwd() / "soak-findings",
                        help="where dialogues with findings are written")
    return parser.parse_args(argv)


def main(argv: list[str]) -> int:
    arguments = parse_arguments(argv)
    if "SIMKEYS_CONTROL" not in os.environ:
        os.execv(str(RUNNER), [str(RUNNER), str(READERS), "--", sys.executable, str(Path(__file__).resolve()),
                               *argv])
    seed = arguments.seed or secrets.token_hex(4)
    print(f"soak seed {seed}", flush=True)
    soak = Soak(seed, program_path(), arguments.findings, arguments.verbose)
    indexes = [arguments.only] if arguments.only is not None else range(arguments.dialogues)
    deadline = time.monotonic() + arguments.seconds if arguments.seconds else None
    try:
        for index in indexes:
            if deadline is not None and time.monotonic() > deadline:
                break
            soak.run_dialogue(index)
    except EquipmentError as error:
        print(f"the simulated keys failed, the soak stops: {error}", flush=True)
        print(soak.figures.summary())
        return 2
    print(soak.figures.summary())
    for report in soak.reports:
        print(f"findings: {report}")
    return 1 if soak.reports else 0


def program_path() -> Path:
    if os.environ.get("PLOVRIN_CREDMAN"):
        return Path(os.environ["PLOVRIN_CREDMAN"])
    return Path(os.environ.get("PLOVRIN_BUILD_DIR") or REPO_ROOT / "build").resolve() / PROGRAM_NAME


class Soak:
    def __init__(self, seed: str, program: Path, findings_dir: Path, verbose: bool = False) -> None:
        self._seed = seed
        self._verbose = verbose
        self._program = program
        self._findings_dir = findings_dir
        self._control = ControlClient()
        self._reader_layout = [name for _, name in reader_entries(self._control)]
        self._reader_names = [name + suffix for name in self._reader_layout for suffix in (b" 00 00", b" 00 01")]
        self.figures = SoakFigures()
        self.reports: list[Path] = []

    def run_dialogue(self, index: int) -> None:
        rng = random.Random(f"{self._seed}:{index}")
        key_set = choose_key_set(rng, self._reader_names)
        key_ids: list[int] = []
        hands = Hands(self._control, key_ids, self._reader_layout)
        try:
            for key in key_set.keys:
                key_ids.append(self._request(lambda: self._control.add(key))["id"])
            before = self._key_states(key_ids)
            neighbour = (self._request(lambda: hands.start_other_program(rng, START_DELAY_MS))
                         if rng.random() < NEIGHBOUR_CHANCE else None)
            record = Dialogue(key_set, rng, self._program, READ_TIMEOUT_SECONDS,
                              lambda rng: self._request(lambda: hands.act(rng)), neighbour).run()
            if record.hang:
                record.hang += "\n" + equipment_health()
            after = self._key_states(key_ids)
        finally:
            for key_id in key_ids:
                self._request(lambda: self._control.remove(key_id))
            self._request(hands.restore)
        findings = dialogue_findings(key_set, before, after, record)
        self.figures.add(key_set.keys, after, record, bool(findings), hands.programs_started)
        if self._verbose:
            faults = [sorted(key.get("faults", {})) for key in key_set.keys]
            print(f"dialogue {index}: {record.ending or 'broken off'} after {len(record.inputs)} inputs, "
                  f"faults {faults}, at prompts {dict(record.disturbances)}", flush=True)
        if findings:
            replay = (f"PLOVRIN_BUILD_DIR={os.environ.get('PLOVRIN_BUILD_DIR', '')} PLOVRIN_CREDMAN={self._program} "
                      f"{sys.executable} {Path(__file__).resolve()} --seed {self._seed} --only {index}")
            report = write_finding_report(self._findings_dir, self._seed, index, replay, key_set.keys,
                                          before, after, record, findings)
            self.reports.append(report)
            print(f"dialogue {index}: {len(findings)} finding(s), {findings[0]}; see {report}", flush=True)

    def _key_states(self, key_ids: list[int]) -> list[dict]:
        keys = {key.pop("id"): key for key in self._request(self._control.state)["keys"]}
        return [keys[key_id] for key_id in key_ids]

    @staticmethod
    def _request(request):
        try:
            return request()
        except (ControlRequestError, OSError) as error:
            raise EquipmentError(str(error)) from error


def dialogue_findings(key_set: KeySet, before: list[dict], after: list[dict], record: DialogueRecord) -> list[str]:
    findings = list(record.findings)
    if record.exit_status not in (0, None):
        findings.append(f"exit status {record.exit_status}")
    if record.echo_on is False:
        findings.append("the terminal's echo is off after the program ended")
    findings += [f"the PIN {pin!r} shows in the output" for pin in key_set.pins.pins if pin in record.transcript]
    for index, (key_before, key_after) in enumerate(zip(before, after)):
        findings += check_key(f"key {index}", key_before, key_after, record.keys[index])
    return findings


def equipment_health() -> str:
    """Whether the simulator still answers, and the end of its log: a hang of the program or of the keys?"""
    try:
        with ControlClient(timeout=HEALTH_TIMEOUT_SECONDS) as probe:
            keys = probe.list()
            log = Path(probe.environment()["simulatorLog"])
    except (ControlRequestError, OSError) as error:
        return f"the simulator does not answer: {error!r}"
    try:
        log_tail = "".join(log.read_text(errors="replace").splitlines(keepends=True)[-LOG_TAIL_LINES:])
    except OSError as error:
        log_tail = f"({error.strerror})"
    return f"the simulator answers: {keys}\nthe end of its log:\n{log_tail}"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
