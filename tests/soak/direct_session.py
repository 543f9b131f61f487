"""The program spawned straight into a pseudo-terminal, beside keys a runner already serves.

The end-to-end `ConsoleSession` reads screens up to the moment the program
waits in read(2) on its standard input; its usual run starts a runner of its
own. A soak dialogue needs no runner of its own (the soak runs under one and
adds each dialogue's keys through the control interface), so this session
spawns the program itself, which inherits the runner's environment, and keeps
the rest of `ConsoleSession`: reading, the echo checks, the end of the run.
The soak looks for its PINs in the whole transcript itself, once the run is over.
"""

from __future__ import annotations

import signal
from pathlib import Path

import pexpect

from console_session import ConsoleSession


class DirectSession(ConsoleSession):
    """One run of `program` on a pty of its own; every read waits at most `timeout` seconds."""

    def __init__(self, program: Path, timeout: float) -> None:
        child = pexpect.spawn(str(program), [], timeout=timeout, echo=True)
        super().__init__(child, timeout, program_pid=child.pid)

    @property
    def ended(self) -> bool:
        """Whether the program has closed the terminal (it has ended)."""
        return self._ended

    def pin_lines(self, lines: str) -> str:
        """Types `lines` (the PIN's line, maybe after empty ones) at a PIN prompt, where echo must be off."""
        self._expect_echo(False)
        self._child.send(lines.encode() + b"\n")
        return self._read_until_waiting()

    def partial_line_then_end(self, text: str) -> str:
        """Types `text` without Enter, then ends the input: the program gets the text, then end of input."""
        self._child.send(text.encode())
        self._child.sendeof()   # hands the typed text over as it is
        self._child.sendeof()   # a read that returns nothing: end of input
        return self._read_until_waiting()

    def kill(self) -> None:
        """Ends a program that hangs (ours: spawned by this session)."""
        if self._child.isalive():
            self._child.kill(signal.SIGKILL)
        self._child.close(force=True)
