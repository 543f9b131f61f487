"""One whole dialogue of plovrin-credman over the simulated keys of keys/dialogue.json.

On each key in turn: select it, type a wrong PIN, try again with the right one,
delete a credential with the PIN (on the token after a wrong PIN first), see
the list again, then exit. The HID key's PIN is longer than any small-string
buffer, the token's short enough for one. Before the first PIN, two lines
that begin with the HID key's PIN are refused: one of a megabyte, and one
with a zero byte after the PIN.

The program comes from PLOVRIN_CREDMAN, the build directory from
PLOVRIN_BUILD_DIR (both set by CTest).
"""

from __future__ import annotations

import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

QUALITY_DIR = Path(__file__).resolve().parent
RUNNER = QUALITY_DIR.parent.parent / "scripts" / "with-simulated-keys"
KEYS = QUALITY_DIR / "keys" / "dialogue.json"

HID_PIN = "Long-PIN-kept-on-the-heap-0427"
TOKEN_PIN = "Qz7#pW"
WRONG_HID_PIN = "wrong-pin-0000"
WRONG_TOKEN_PIN = "Qz7#pX"
ALL_PINS = (HID_PIN, TOKEN_PIN, WRONG_HID_PIN, WRONG_TOKEN_PIN)

# A paste gone wrong, and a PIN with a stray Ctrl-@ after it: neither is sent.
TOO_LONG_LINE = HID_PIN + "x" * (1 << 20)
ZERO_BYTE_LINE = HID_PIN + "\0zz"

# What the user types, line by line, with the screen each line answers.
TYPED_LINES = (
    "1",              # key list: the HID key
    TOO_LONG_LINE,    # PIN prompt
    ZERO_BYTE_LINE,   # PIN prompt
    WRONG_HID_PIN,    # PIN prompt
    "T",              # wrong PIN: try again
    HID_PIN,          # PIN prompt
    "2",              # credential list: bob's credential
    HID_PIN,          # deletion PIN prompt
    "A",              # deletion report: back to the credentials
    HID_PIN,          # PIN prompt
    "B",              # credential list again: back to the key list
    "2",              # key list: the PC/SC token
    WRONG_TOKEN_PIN,  # PIN prompt
    "T",              # wrong PIN: try again
    TOKEN_PIN,        # PIN prompt
    "F",              # credential list: full IDs
    "1",              # full list: dave's credential at example.com
    WRONG_TOKEN_PIN,  # deletion PIN prompt
    "T",              # wrong PIN: try again
    TOKEN_PIN,        # deletion PIN prompt
    "A",              # deletion report: back to the credentials
    TOKEN_PIN,        # PIN prompt
    "E",              # credential list again: exit
)
PIN_ENTRIES = sum(line in ALL_PINS for line in TYPED_LINES)

# The first line of both credential lists.
CREDENTIAL_LIST_HEADER = "Enter a number from the list of credentials to delete:"

# Screens the dialogue passes through, in order.
EXPECTED_SCREENS = (
    "Selected Device: 3141592",
    "A PIN has 4 to 63 characters (63 bytes at most). Nothing was sent to the key.",
    "A PIN cannot hold a zero byte (Ctrl-@). Nothing was sent to the key.",
    "Incorrect PIN! 7 attempts left.",
    "Username: bob",
    "The selected credential was deleted successfully.",
    "Selected Device: 3141592",
    "Username: carol",
    "Selected Device: 2718281",
    "Incorrect PIN! 7 attempts left.",
    "Credential ID: 4D5...3B4",
    "Credential ID: 4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4",
    "Incorrect PIN! 7 attempts left.",
    "The selected credential was deleted successfully.",
    "Selected Device: 2718281",
    "Username: dave",
)

# Who is left on each key afterwards.
REMAINING_USERS = {"hid": ["alice", "carol"], "pcsc": ["dave"]}


@dataclass
class Dialogue:
    status: int
    output: str
    errors: str
    state: Optional[dict]


def run_dialogue(tmp_path: Path, wrapper: Sequence[str] = (), environment: Optional[dict] = None,
                 timeout: float = 120) -> Dialogue:
    """Runs the dialogue; `wrapper` goes before the program, `environment` is added to the runner's."""
    state_path = tmp_path / "state.json"
    command = [str(RUNNER), str(KEYS), "--state-out", str(state_path), "--",
               *wrapper, os.environ["PLOVRIN_CREDMAN"]]
    result = subprocess.run(command, input="".join(line + "\n" for line in TYPED_LINES),
                            capture_output=True, text=True, timeout=timeout,
                            env={**os.environ, **(environment or {})})
    state = json.loads(state_path.read_text()) if state_path.exists() else None
    return Dialogue(result.returncode, result.stdout, result.stderr, state)


def assert_dialogue_went_through(dialogue: Dialogue) -> None:
    """The program passed every screen of the dialogue, deleted both credentials and ended with 0."""
    assert dialogue.status == 0, dialogue.errors
    position = 0
    for screen in EXPECTED_SCREENS:
        found = dialogue.output.find(screen, position)
        assert found >= 0, f"{screen!r} missing after:\n{dialogue.output[position:]}"
        position = found + len(screen)
    assert dialogue.state is not None
    remaining = {key["transport"]: [credential["userName"] for credential in key["credentials"]]
                 for key in dialogue.state["keys"]}
    assert remaining == REMAINING_USERS
