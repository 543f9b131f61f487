"""One random dialogue of the program with the keys of a key set, and what it did to them.

The dialogue follows the program's screens: which key the user chose (by the
name on the key list), which credential (by its line on the list the number was
typed at), which PINs went to which key, which deletions the program reported
and which it was asked for. Now and then, while the program waits, the keys or
readers change under it (disturbance.py).
Its findings are what broke during the run: no prompt in time (a hang), a step
that took longer than the program's bounds allow (step_bounds.py), echo in the
wrong state, a typed line not echoed, the program waiting after the end of its
input, a key or credential on the screen that cannot be there, a wrong PIN
that cost the key more or less than one attempt.
"""

from __future__ import annotations

import random
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import screens
from console_session import ConsoleSessionError
from direct_session import DirectSession
from input_choice import InputChooser, TypedInput
from key_choice import MAX_PIN_RETRIES, KeySet, is_makers_key, string_of
from screen_reading import (CLOSING, Screen, attempts_left, deletion_reported, last_screen, pin_accepted, prompt_of,
                            selected_device_shown)
from shown_text import as_c_string, visible
from step_bounds import step_bound

PIN_PROMPTS = (screens.LISTING_PIN_PROMPT, screens.DELETION_PIN_PROMPT)
# Now and then, while the program waits for input, a key is pulled out or plugged in, or the readers change.
DISTURB_CHANCE = 0.04
# Does one random thing to the keys or readers; says which kind of thing, and what exactly.
Hands = Callable[[random.Random], tuple[str, str]]
NO_PROMPT = "no prompt within"        # how ConsoleSession reports a program that neither asks nor ends


@dataclass
class KeyRecord:
    """What the dialogue did to one key: PINs typed to it, deletions the program reported, and its retry
    counter as the screens told it."""

    wrong_pins: int = 0
    right_pins: int = 0
    reported_deletions: list[str] = field(default_factory=list)   # credential IDs, hex
    requested_deletions: list[str] = field(default_factory=list)  # the right PIN sent to delete these
    known_retries: Optional[int] = None   # the retry counter the screens last told (None: not followed)
    unsure_wrong: int = 0                 # wrong PINs sent since, whose outcome no screen told
    unsure_right: bool = False            # a right PIN sent since, whose outcome no screen told

    def account_pin(self, right: bool, output: str) -> Optional[str]:
        """Follows the retry counter through a PIN sent to the key and what the program showed then; says
        when a wrong PIN cost the key more or less than one attempt."""
        if right:
            self.right_pins += 1
        else:
            self.wrong_pins += 1
        attempts = attempts_left(output)
        finding = None
        if attempts is not None and self.known_retries is not None and not self.unsure_wrong \
                and not self.unsure_right and attempts != self.known_retries - 1:
            finding = f"a wrong PIN took the attempts left from {self.known_retries} to {attempts}"
        if pin_accepted(output) or attempts is not None or screens.PIN_BLOCKED in output:
            self.known_retries = 8 if pin_accepted(output) else attempts if attempts is not None else 0
            self.unsure_wrong, self.unsure_right = 0, False
        elif not right:
            self.unsure_wrong += 1
        elif screens.AUTH_BLOCKED not in output:    # a key that refuses every PIN till replugged counts none
            self.unsure_right = True
        return finding


@dataclass
class DialogueRecord:
    inputs: list[str] = field(default_factory=list)
    keys: dict[int, KeyRecord] = field(default_factory=dict)      # by position in the key set
    findings: list[str] = field(default_factory=list)
    hang: Optional[str] = None          # what the program was doing when it hung
    ending: str = ""                    # "exit", "end of input", "enumeration failed", "by itself"
    exit_status: Optional[int] = None
    echo_on: Optional[bool] = None
    transcript: str = ""
    pin_prompts: int = 0
    credential_lists: int = 0
    disturbances: Counter = field(default_factory=Counter)     # by kind


class Dialogue:
    def __init__(self, key_set: KeySet, rng: random.Random, program: Path, read_timeout: float,
                 hands: Hands, neighbour: Optional[str] = None) -> None:
        """`neighbour`: another program started beside the dialogue before the program, as the inputs list it."""
        self._key_set = key_set
        self._rng = rng
        self._hands = hands
        self._program = program
        self._read_timeout = read_timeout
        key_pins = [key["pin"] for key in key_set.keys if key.get("pin")]
        self._chooser = InputChooser(rng, key_set.pins, key_pins)
        self.record = DialogueRecord(keys={index: KeyRecord(known_retries=key.get("pinRetries", MAX_PIN_RETRIES))
                                           for index, key in enumerate(key_set.keys)})
        if neighbour is not None:
            self.record.inputs.append(f"({neighbour})")
        self._screen: Optional[Screen] = None
        self._active_key: Optional[int] = None
        self._chosen_credential: Optional[str] = None
        self._credential_lines = [_credential_lines(key) for key in key_set.keys]

    def run(self) -> DialogueRecord:
        started = time.monotonic()
        session = DirectSession(self._program, self._read_timeout)
        try:
            self._converse(session, started)
            end = session.finish()
            self.record.exit_status, self.record.echo_on = end.status, end.echo_on
        except ConsoleSessionError as error:
            if str(error).startswith(NO_PROMPT):
                self.record.hang = program_activity(session.program_pid)
            self.record.findings.append(str(error))
        finally:
            self.record.transcript = session.transcript
            session.kill()
        return self.record

    def _converse(self, session: DirectSession, started: float) -> None:
        output = session.read_screen()
        self._check_time("the first screen", output, None, time.monotonic() - started)
        self._observe(output, None, None)
        while not session.ended:
            prompt = prompt_of(output)
            if prompt is None:
                break
            self._maybe_disturb()
            typed = self._choose(prompt)
            self.record.inputs.append(typed.describe())
            started = time.monotonic()
            output = self._type(session, prompt, typed)
            self._check_time(typed.describe(), output, prompt if self._pin_sent(output, prompt, typed) else None,
                             time.monotonic() - started)
            self._observe(output, prompt, typed)
            if typed.kind != "line" or (prompt == screens.PROMPT and typed.text.lower() == "e"):
                self.record.ending = "end of input" if typed.kind != "line" else "exit"
                if not session.ended and prompt_of(output) is not None:
                    raise ConsoleSessionError(f"the program asks for input after {typed.describe()}:\n"
                                              f"{output[-300:]!r}")
                return
        self.record.ending = "enumeration failed" if CLOSING in output else "by itself"

    def _check_time(self, step: str, output: str, pin_prompt: Optional[str], seconds: float) -> None:
        bound = step_bound(output, pin_prompt, len(self._key_set.keys))
        if seconds > bound:
            self.record.findings.append(f"{step} took {seconds:.1f} s, beyond its bound of {bound:.0f} s")

    def _pin_sent(self, output: str, prompt: str, typed: TypedInput) -> bool:
        """Whether a PIN went to the chosen key: one that no key can hold is refused before it is sent."""
        return (prompt in PIN_PROMPTS and bool(typed.pin) and self._active_key is not None
                and not output.lstrip("\n").startswith(screens.PIN_RULES))

    def _maybe_disturb(self) -> None:
        if self._rng.random() >= DISTURB_CHANCE:
            return
        kind, description = self._hands(self._rng)
        self.record.inputs.append(f"({description})")
        self.record.disturbances[kind] += 1

    def _choose(self, prompt: str) -> TypedInput:
        if prompt in PIN_PROMPTS:
            self.record.pin_prompts += 1
            key = self._key_set.keys[self._active_key] if self._active_key is not None else {}
            return self._chooser.at_pin_prompt(key.get("pin"))
        return self._chooser.at_command_prompt(self._screen)

    @staticmethod
    def _type(session: DirectSession, prompt: str, typed: TypedInput) -> str:
        if typed.kind == "end":
            return session.end_input()
        if typed.kind == "partial":
            return session.partial_line_then_end(typed.text)
        if prompt in PIN_PROMPTS:
            return session.pin_lines(typed.text)
        return session.command(typed.text)

    # --- following the dialogue -----------------------------------------------------------

    def _observe(self, output: str, prompt: Optional[str], typed: Optional[TypedInput]) -> None:
        if typed is not None and prompt == screens.PROMPT and self._screen is not None:
            number = _entry_number(typed.text, len(self._screen.entries))
            if number and self._screen.is_device_list and selected_device_shown(output):
                self._choose_key(self._screen.device_name(number))
            elif number and self._screen.is_credential_list and output.endswith(screens.DELETION_PIN_PROMPT):
                self._chosen_credential = self._credential_of(self._screen.entries[number - 1])
        if typed is not None and prompt is not None and self._pin_sent(output, prompt, typed):
            assert self._active_key is not None
            key_record = self.record.keys[self._active_key]
            right = typed.pin == self._key_set.keys[self._active_key].get("pin")
            if right and prompt == screens.DELETION_PIN_PROMPT and self._chosen_credential:
                key_record.requested_deletions.append(self._chosen_credential)
            finding = key_record.account_pin(right, output)
            if finding:
                self.record.findings.append(f"key {self._active_key}: {finding}")
        if deletion_reported(output) and self._active_key is not None and self._chosen_credential:
            self.record.keys[self._active_key].reported_deletions.append(self._chosen_credential)
        screen = last_screen(output)
        if screen is not None:
            self._screen = screen
            if screen.is_credential_list:
                self.record.credential_lists += 1
                for line in screen.entries:
                    self._credential_of(line)

    def _choose_key(self, name: Optional[str]) -> None:
        matches = [index for index, shown in enumerate(self._key_set.names) if shown == name]
        if len(matches) != 1:
            self.record.findings.append(f"the key list shows {name!r}, which is no key of the set")
            self._active_key = None
            return
        key = self._key_set.keys[matches[0]]
        if not (is_makers_key(key) and key.get("fido2", True)):
            self.record.findings.append(f"the key list offers {name!r}, which is not a FIDO2 key of the maker")
        self._active_key = matches[0]

    def _credential_of(self, line: str) -> Optional[str]:
        """The ID of the active key's credential that the line shows."""
        lines = self._credential_lines[self._active_key] if self._active_key is not None else {}
        if line not in lines:
            self.record.findings.append(f"a credential list shows {line!r}, which the chosen key never held")
            return None
        return lines[line]


def _entry_number(text: str, entries: int) -> int:
    """The entry a typed line selects (1 to `entries`), or 0: a plain decimal without leading zero."""
    if text.isascii() and text.isdigit() and not text.startswith("0") and int(text) <= entries:
        return int(text)
    return 0


# Fields without which a key's credential must not be offered: the program skips it, or fails ("Unknown
# error."), for it cannot ask for or delete a credential of a relying party without id, or one without id.
UNLISTABLE_WITHOUT = ("rp", "rp.id", "credentialID", "credentialID.id")
# The names a key can leave out, by the credential's field they would show; a credential without its
# user shows neither.
OMITTED_NAMES = {"userName": ("user.name", "user"), "displayName": ("user.displayName", "user")}


def _credential_lines(key: dict) -> dict[str, str]:
    """Every line a credential list can show for the key's credentials, with the credential's ID."""
    omitted = set(key.get("faults", {}).get("omitFields", []))
    if omitted & set(UNLISTABLE_WITHOUT):
        return {}
    lines = {}
    for credential in key.get("credentials", []):
        shown = _shown_names({field: value for field, value in credential.items()
                              if not omitted.intersection(OMITTED_NAMES.get(field.removesuffix("Hex"), ()))})
        short_id = len(credential["credentialId"]) < 4     # under 2 bytes: shown whole
        lines[screens.credential_line(shown, full=short_id)] = credential["credentialId"]
        lines[screens.credential_line(shown, full=True)] = credential["credentialId"]
    return lines


def _shown_names(credential: dict) -> dict:
    """The credential with its names as the program shows them (libfido2 keeps each up to a zero byte)."""
    shown = {"credentialId": credential["credentialId"]}
    for name in ("rpId", "userName", "displayName"):
        raw = string_of(credential, name)
        if raw is not None:
            shown[name] = visible(as_c_string(raw))
    return shown


def program_activity(pid: int) -> str:
    """Where each thread of a program that does not answer is waiting (kernel stack and system call)."""
    task_dir = Path(f"/proc/{pid}/task")
    parts = []
    for thread in sorted(task_dir.glob("*")) if task_dir.exists() else []:
        details = []
        for name in ("comm", "wchan", "syscall", "stack"):
            try:
                details.append(f"{name}: {(thread / name).read_text().strip()}")
            except OSError as error:
                details.append(f"{name}: ({error.strerror})")
        parts.append(f"thread {thread.name}\n  " + "\n  ".join(details))
    return "\n".join(parts) or f"process {pid} is gone"
