"""What the user types next: random, but mostly what the screen asks for.

At a command prompt: the screen's commands and entry numbers, numbers out of
range, stray letters, random printable lines, lines of 10 to 300 characters,
empty lines, now and then the end of input. At a PIN prompt: the right PIN
(alone, after empty lines), the right PIN with blanks or words around it
(which the program takes whole: a wrong PIN), wrong PINs (too short or too long
ones are refused before they reach the key), another key's PIN,
now and then the end of input. A dialogue types a random number of inputs, then
"E" or the end of input.
"""

from __future__ import annotations

import random
import string
from dataclasses import dataclass
from typing import Optional

from pin_choice import PinBook
from screen_reading import Screen

PRINTABLE = string.ascii_letters + string.digits + string.punctuation + " "
ALL_LETTERS = "ABEFTUXQ"
MAX_COMMAND_LENGTH = 9      # the longest line the program reads as a command


@dataclass(frozen=True)
class TypedInput:
    """One input. `kind`: "line" (a line and Enter), "end" (end of input), "partial" (text, then end of
    input). `pin` is what the program takes as a PIN, when typed at a PIN prompt."""

    kind: str
    text: str = ""
    pin: Optional[str] = None

    def describe(self) -> str:
        return {"line": f"line {self.text!r}", "end": "end of input",
                "partial": f"{self.text!r}, then end of input"}[self.kind]


END_OF_INPUT = TypedInput("end")


class InputChooser:
    def __init__(self, rng: random.Random, pins: PinBook, other_pins: list[str]) -> None:
        self._rng = rng
        self._pins = pins
        self._other_pins = other_pins       # the PINs of the dialogue's other keys
        self.budget = rng.choice((rng.randint(1, 8), rng.randint(5, 30), rng.randint(20, 60)))

    # --- command prompts ------------------------------------------------------------------

    def at_command_prompt(self, screen: Optional[Screen]) -> TypedInput:
        rng = self._rng
        self.budget -= 1
        if self.budget < 0:
            return TypedInput("line", rng.choice("Ee")) if rng.random() < 0.6 else END_OF_INPUT
        letters = [letter for letter in (screen.letters if screen else []) if letter != "E"]
        entries = len(screen.entries) if screen else 0
        draw = rng.random()
        # On a list, mostly an entry; elsewhere mostly a command of the screen.
        if draw < (0.45 if entries else 0.0):
            return self._line(str(rng.randint(1, entries)))
        if draw < (0.55 if entries else 0.45) and letters:
            return self._line(self._maybe_lower(rng.choice(letters)))
        if draw < 0.62:
            return self._line(self._number_out_of_range(entries))
        if draw < 0.67:
            return self._line(self._maybe_lower(rng.choice(ALL_LETTERS)))
        if draw < 0.73:
            return self._line(self._printable(rng.randint(1, MAX_COMMAND_LENGTH)))
        if draw < 0.79:
            return self._line(self._printable(rng.randint(MAX_COMMAND_LENGTH + 1, 300)))
        if draw < 0.84:
            return self._line("")
        if draw < 0.88:
            letter = rng.choice(letters or ["E"])
            return self._line(rng.choice((f" {letter}", f"{letter} ", letter * 2)))
        if draw < 0.90:
            return self._line(rng.choice("Ee"))
        if draw < 0.92:
            return END_OF_INPUT
        if draw < 0.94:
            return TypedInput("partial", self._printable(rng.randint(1, 12)))
        return self._line(self._printable(rng.randint(1, 4)) if rng.random() < 0.5 else "\u00e9\u20ac")

    def _number_out_of_range(self, entries: int) -> str:
        rng = self._rng
        return rng.choice(("0", str(entries + 1), str(entries + rng.randint(2, 99)), "00", "01", "-1", "+1",
                           "1.", "999999999", "4294967297", "18446744073709551617", " 1", "1 "))

    def _maybe_lower(self, letter: str) -> str:
        return letter.lower() if self._rng.random() < 0.4 else letter

    def _printable(self, length: int) -> str:
        """Random printable characters that hold no PIN of the dialogue, nor will (their echo is in the output)."""
        while True:
            text = "".join(self._rng.choice(PRINTABLE) for _ in range(length))
            if not self._pins.shows_in(text):
                self._pins.show(text)
                return text

    @staticmethod
    def _line(text: str) -> TypedInput:
        return TypedInput("line", text)

    # --- PIN prompts ----------------------------------------------------------------------

    def at_pin_prompt(self, right_pin: Optional[str]) -> TypedInput:
        rng = self._rng
        self.budget -= 1
        if self.budget < 0:
            return END_OF_INPUT
        right = right_pin or self._pins.new_pin(rng)
        draw = rng.random()
        if draw < 0.50:
            return self._pin_line(right, rng.choice(("{}", "{}", "{}", "  {}", "{} and more", "\n\n{}", "\t{} ")))
        if draw < 0.62:
            return self._pin_line(self._pins.near_miss(rng, right), "{}")
        if draw < 0.72:
            return self._pin_line(self._pins.new_pin(rng, rng.choice((3, 4, 6, 8, 63, 64, 100))), "{}")
        if draw < 0.78 and self._other_pins:
            return self._pin_line(rng.choice(self._other_pins), "{}")
        if draw < 0.84:
            wrong = self._pins.new_pin(rng)
            return self._pin_line(wrong, "\n{} " + right)   # the whole line counts: a wrong PIN
        if draw < 0.90:
            return END_OF_INPUT
        if draw < 0.95:
            pin = right if rng.random() < 0.5 else self._pins.near_miss(rng, right)
            return TypedInput("partial", pin, pin=pin)
        return self._pin_line(right, "{}")

    @staticmethod
    def _pin_line(pin: str, layout: str) -> TypedInput:
        """`pin` laid out in a line; the program takes the first line that is not empty, whole."""
        text = layout.format(pin)
        return TypedInput("line", text, pin=text.lstrip("\n"))
