"""The PINs of one dialogue: the keys' PINs and the wrong ones typed.

A PIN here is a word of letters g to z and digits with three letters at least:
no serial number (decimal), credential ID (upper-case hex) or AAGUID (lower-case
hex) can hold one, so finding a PIN in the output means the program wrote it.
Names and typed command lines are kept free of every PIN of the dialogue.
"""

from __future__ import annotations

import random
import string
from dataclasses import dataclass, field

import screens

PIN_LETTERS = "ghijklmnopqrstuvwxyz"
PIN_CHARACTERS = PIN_LETTERS + string.digits
MIN_PIN_LETTERS = 3

# Every fixed text of the program (PlovrinMFA holds "lovrin", a word a PIN could be).
PROGRAM_TEXTS = (
    screens.device_list(["Name: "]), screens.EMPTY_DEVICE_LIST, screens.selected_device(0, "pin-not-set"),
    screens.credential_list([]), screens.credential_list([], full=True), screens.EMPTY_CREDENTIAL_LIST,
    screens.DELETION_REPORT, screens.wrong_pin(2), screens.wrong_pin(1),
    screens.authentication_failed(screens.AUTH_BLOCKED), screens.PIN_BLOCKED, screens.UNKNOWN_ERROR,
    screens.WRONG_COMMAND, screens.INVALID_DEVICE_NUMBER, screens.INVALID_CREDENTIAL_NUMBER,
    screens.LISTING_PIN_PROMPT, screens.DELETION_PIN_PROMPT, screens.PIN_RULES,
    " ".join(screens.STATUS_WORDS.values()),
    "UnknownError Programm will be closed.", "Virtual PCD",
)


@dataclass
class PinBook:
    pins: list[str] = field(default_factory=list)
    shown_texts: list[str] = field(default_factory=lambda: list(PROGRAM_TEXTS))  # what the program may print

    def show(self, text: str) -> None:
        self.shown_texts.append(text)

    def new_pin(self, rng: random.Random, length: int = 0) -> str:
        """A PIN unlike every other of the dialogue; `length` 0 draws one a key accepts (6 to 12)."""
        while True:
            size = length or rng.randint(6, 12)
            letters = [rng.choice(PIN_LETTERS) for _ in range(MIN_PIN_LETTERS)]
            rest = [rng.choice(PIN_CHARACTERS) for _ in range(max(0, size - MIN_PIN_LETTERS))]
            characters = letters + rest
            rng.shuffle(characters)
            pin = "".join(characters)
            if not any(pin in other or other in pin for other in self.pins) and not self._shown(pin):
                self.pins.append(pin)
                return pin

    def near_miss(self, rng: random.Random, pin: str) -> str:
        """A wrong PIN close to `pin`: one character changed, added or dropped."""
        while True:
            position = rng.randrange(len(pin))
            change = rng.choice(("replace", "add", "drop"))
            if change == "replace":
                candidate = pin[:position] + rng.choice(PIN_LETTERS) + pin[position + 1:]
            elif change == "add":
                candidate = pin + rng.choice(PIN_LETTERS)
            else:
                candidate = pin[:position] + pin[position + 1:]
            letters = sum(character in PIN_LETTERS for character in candidate)
            if candidate != pin and letters >= MIN_PIN_LETTERS and not self._shown(candidate):
                self.pins.append(candidate)
                return candidate

    def shows_in(self, text: str) -> bool:
        return any(pin in text for pin in self.pins)

    def _shown(self, pin: str) -> bool:
        return any(pin in text for text in self.shown_texts)
