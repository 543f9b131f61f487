"""The program's console dialogue, step by step, on a terminal."""

from __future__ import annotations

import re
from typing import Sequence

from terminal_child import ExitReport, TerminalChild

# Every screen ends with its command list, two blank lines and this prompt.
SCREEN_PROMPT = r"(\r?\n){3}Enter: "
PIN_PROMPT = r"Enter device pin: "
DELETION_PIN_PROMPT = r"Enter device PIN to confirm credential deletion: "

_KEY_LINE = re.compile(r"^\[\d+\] Name: ", re.MULTILINE)
_CREDENTIAL_LINE = re.compile(r"^\[\d+\] RP ID: ", re.MULTILINE)


class ProgramDialogue:
    """Drives the program from its first screen to its exit."""

    def __init__(self, argv: Sequence[str], timeout: float = 60.0) -> None:
        self.terminal = TerminalChild(argv, timeout=timeout)

    def __enter__(self) -> "ProgramDialogue":
        return self

    def __exit__(self, *exception: object) -> None:
        self.terminal.__exit__(*exception)

    @property
    def pid(self) -> int:
        return self.terminal.pid

    @property
    def started(self) -> float:
        return self.terminal.started

    def wait_key_list(self) -> tuple[float, int]:
        """Waits for the first screen; returns when it was shown and how many keys it lists."""
        shown = self.terminal.expect(SCREEN_PROMPT)
        return shown, len(_KEY_LINE.findall(self.terminal.text_before()))

    def select_key(self, number: int) -> None:
        self.terminal.send_line(str(number))
        self.terminal.expect(PIN_PROMPT)

    def enter_listing_pin(self, pin: str) -> tuple[float, float, int]:
        """Answers the PIN prompt; returns when the PIN was sent, when the
        credential list was shown and how many credentials it holds."""
        sent = self.terminal.send_line(pin)
        shown = self.terminal.expect(SCREEN_PROMPT)
        return sent, shown, len(_CREDENTIAL_LINE.findall(self.terminal.text_before()))

    def delete_credential(self, number: int, pin: str) -> None:
        """Picks a credential on the list, confirms with the PIN and waits for the report."""
        self.terminal.send_line(str(number))
        self.terminal.expect(DELETION_PIN_PROMPT)
        self.terminal.send_line(pin)
        self.terminal.expect(SCREEN_PROMPT)
        if "was deleted successfully" not in self.terminal.text_before():
            raise RuntimeError("the deletion failed:\n" + self.terminal.text_before())

    def back_to_credentials(self) -> None:
        """From the deletion report back to the list: the key is checked and the PIN asked again."""
        self.terminal.send_line("A")
        self.terminal.expect(PIN_PROMPT)

    def exit_program(self) -> ExitReport:
        self.terminal.send_line("E")
        report = self.terminal.wait_exit()
        if report.status != 0:
            raise RuntimeError(f"the program exited with status {report.status}")
        return report
