"""What the program's output says about where the dialogue stands.

The output of one step (everything the program wrote between two inputs) may
hold several screens, say a "Selected Device: " line with a status and then
the key list again; the last screen in it is the one the program waits at. A
step that shows no screen (a rejected command) leaves the dialogue where it was.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Optional

import screens

AUTH_FAILURES = tuple(message + "\n\n" for message in
                      (screens.PIN_BLOCKED, screens.AUTH_BLOCKED, screens.UNKNOWN_ERROR))
HEADERS = (screens.DEVICE_LIST_HEADER, screens.EMPTY_DEVICE_LIST_HEADER, screens.CREDENTIAL_LIST_HEADER,
           screens.EMPTY_CREDENTIAL_LIST_HEADER, screens.DELETION_REPORT_HEADER,
           screens.WRONG_PIN_HEADER) + AUTH_FAILURES
CLOSING = "Programm will be closed."

_ENTRY = re.compile(r"^\[(\d+)\] (.*)$", re.MULTILINE)
_COMMAND = re.compile(r"^Enter: \[(.)\]", re.MULTILINE)
_DEVICE_NAME = re.compile(r"^Name: (.*?); Firmware version: ")
_ATTEMPTS_LEFT = re.compile(re.escape(screens.WRONG_PIN_HEADER) + r"(\d+) attempts? left\.")
# What a PIN the key accepted leads to.
PIN_ACCEPTED = (screens.CREDENTIAL_LIST_HEADER, screens.EMPTY_CREDENTIAL_LIST_HEADER, screens.DELETION_REPORT_HEADER)


@dataclass
class Screen:
    """A screen that takes a command: its header, numbered entries (the lines after "[k] ") and letters."""

    header: str
    entries: list[str] = field(default_factory=list)
    letters: list[str] = field(default_factory=list)

    @property
    def is_device_list(self) -> bool:
        return self.header == screens.DEVICE_LIST_HEADER

    @property
    def is_credential_list(self) -> bool:
        return self.header == screens.CREDENTIAL_LIST_HEADER

    @property
    def shows_full_ids(self) -> bool:
        return self.is_credential_list and "F" not in self.letters

    def device_name(self, number: int) -> Optional[str]:
        """The name of key-list entry `number` (from 1)."""
        match = _DEVICE_NAME.match(self.entries[number - 1])
        return match.group(1) if match else None


def prompt_of(output: str) -> Optional[str]:
    """The prompt the output ends with, if any."""
    for prompt in (screens.LISTING_PIN_PROMPT, screens.DELETION_PIN_PROMPT, screens.PROMPT):
        if output.endswith(prompt):
            return prompt
    return None


def last_screen(output: str) -> Optional[Screen]:
    """The last command screen the output shows, or None when it shows none."""
    start = max((output.rfind(header), header) for header in HEADERS)
    position, header = start
    if position < 0:
        return None
    body = output[position + len(header):]
    return Screen(header=header,
                  entries=[match.group(2) for match in _ENTRY.finditer(body)],
                  letters=_COMMAND.findall(body))


def selected_device_shown(output: str) -> bool:
    return screens.SELECTED_DEVICE in output


def deletion_reported(output: str) -> bool:
    return screens.DELETION_REPORT_HEADER in output


def attempts_left(output: str) -> Optional[int]:
    """The attempts left that a wrong-PIN screen of the output shows, if it shows one."""
    matches = _ATTEMPTS_LEFT.findall(output)
    return int(matches[-1]) if matches else None


def pin_accepted(output: str) -> bool:
    return any(header in output for header in PIN_ACCEPTED)
