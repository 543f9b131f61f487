"""The tool on a pseudo-terminal beside simulated keys, as a user meets it.

A `ConsoleSession` starts scripts/with-simulated-keys with the key set and the
tool in a pty and talks to the tool line by line. Every read returns what the
tool wrote up to the moment it next waits for input (or ends): it has printed
one of its prompts and sits in read(2) on standard input. Blocking on input is
observed in /proc, not guessed from a pause, so screens are compared whole and
byte for byte without timing assumptions. The pty's "\\r\\n" is read as "\\n".
"""

from __future__ import annotations

import json
import os
import re
import signal
import sys
import termios
import time
from pathlib import Path
from typing import NamedTuple, Optional, Sequence

import pexpect

E2E_DIR = Path(__file__).resolve().parent
REPO_ROOT = E2E_DIR.parent.parent
RUNNER = REPO_ROOT / "scripts" / "with-simulated-keys"
PROGRAM_NAME = "plovrin-credman"

sys.path.insert(0, str(REPO_ROOT / "tests" / "equipment"))
# wait_until is offered to the suites from here as well.
from simkeys.client import ControlClient, wait_until  # noqa: E402,F401

# Every read of the tool's standard input follows one of these.
PROMPTS = ("Enter: ", "Enter device pin: ", "Enter device PIN to confirm credential deletion: ")

READ_SYSCALL = 0
STDIN_FD = 0


class RunEnd(NamedTuple):
    """How a run ended: the runner's exit status (the tool's) and the terminal's echo afterwards."""
    status: int
    echo_on: bool


NORMAL_END = RunEnd(status=0, echo_on=True)


class ConsoleSessionError(AssertionError):
    """The tool did not reach the point a test waits for; the message holds its output."""


class ConsoleSession:
    """One run of the tool on the pty of `child`; every read waits at most `timeout` seconds.

    `beside_keys` starts the usual run: the tool under the runner, beside the keys of a key file.
    """

    def __init__(self, child: pexpect.spawn, timeout: float, *, program_pid: Optional[int] = None,
                 state_file: Optional[Path] = None, control_socket: Optional[Path] = None) -> None:
        self.state_file = state_file
        self.control_socket = control_socket
        self._child = child
        self._timeout = timeout
        self._program_pid = program_pid   # found among the child's children when not given
        self._ended = False
        self.transcript = ""          # everything read so far, normalised
        self._secrets: list[str] = []
        self._control: Optional[ControlClient] = None

    @classmethod
    def beside_keys(cls, keys_file: Path, workdir: Path, build_dir: Path, timeout: float = 30.0,
                    wrapper: Sequence[str] = (), traced: bool = False) -> "ConsoleSession":
        """The tool beside the keys of `keys_file`; `workdir` keeps their state and the control socket.
        `wrapper` goes before the program and must end by exec'ing it. The tool writes its trace to
        standard error only when `traced` (FIDO_DEBUG set), whatever the caller's environment."""
        state_file = workdir / "state.json"
        control_socket = workdir / "control.sock"
        environment = {name: value for name, value in os.environ.items() if name != "FIDO_DEBUG"}
        if traced:
            environment["FIDO_DEBUG"] = "1"
        child = pexpect.spawn(
            str(RUNNER),
            [str(keys_file), "--state-out", str(state_file), "--control", str(control_socket),
             "--", *wrapper, str(build_dir / PROGRAM_NAME)],
            env={**environment, "PLOVRIN_BUILD_DIR": str(build_dir)},
            timeout=timeout, echo=True)
        return cls(child, timeout, state_file=state_file, control_socket=control_socket)

    # --- talking to the tool -------------------------------------------------------------

    def read_screen(self) -> str:
        """Everything the tool writes until it waits for input or ends."""
        return self._read_until_waiting()

    def command(self, line: str) -> str:
        """Types `line` at a command prompt; returns what follows the terminal's echo of it."""
        self._expect_echo(True)
        self._child.send(line.encode() + b"\n")
        output = self._read_until_waiting()
        echo = line + "\n"
        if not output.startswith(echo):
            raise ConsoleSessionError(f"the typed line {line!r} was not echoed:\n{output!r}")
        return output[len(echo):]

    def pin(self, pin: str) -> str:
        """Types `pin` at a PIN prompt; returns what follows, which must not show the PIN."""
        self._expect_echo(False)
        self._secrets.append(pin)
        self._child.send(pin.encode() + b"\n")
        output = self._read_until_waiting()
        self._expect_no_secret(output)
        return output

    def end_input(self) -> str:
        """Ends the input (Ctrl-D at the start of a line); returns the output up to the next wait or the end."""
        self._child.sendeof()
        return self._read_until_waiting()

    def interrupt(self) -> str:
        """Types Ctrl-C; returns the output up to the end."""
        self._child.sendintr()
        return self._read_until_waiting()

    def echo_is_on(self) -> bool:
        """The pty's ECHO mode; the master side reports the terminal's attributes."""
        return bool(termios.tcgetattr(self._child.child_fd)[3] & termios.ECHO)

    # --- the end of the run ---------------------------------------------------------------

    def finish(self) -> RunEnd:
        """Waits for the end of the run; the status is 128 + N after signal N."""
        if not self._ended:
            rest = self._read_until_waiting()
            if not self._ended:
                raise ConsoleSessionError(f"the tool waits for input instead of ending:\n{rest!r}")
        self._expect_no_secret(self.transcript)
        echo_on = self.echo_is_on()
        self._child.close()
        if self._child.signalstatus is not None:
            return RunEnd(128 + self._child.signalstatus, echo_on)
        return RunEnd(self._child.exitstatus, echo_on)

    def final_state(self) -> dict:
        """The keys' state as the runner wrote it when the run ended."""
        return json.loads(self.state_file.read_text())

    def close(self) -> None:
        """Ends the run if a test left it running (its runner clears the equipment away)."""
        if self._control is not None:
            self._control.close()
        if self._child.isalive():
            self._child.kill(signal.SIGTERM)
            self._child.close(force=True)

    # --- the simulated keys while the tool runs -------------------------------------------

    @property
    def control(self) -> ControlClient:
        """The simulator's control interface (unplug, replug, add, state)."""
        if self._control is None:
            self._control = ControlClient(self.control_socket)
        return self._control

    @property
    def program_pid(self) -> Optional[int]:
        """The tool's process id, once the runner has started it."""
        return self._find_program()

    def program_threads(self) -> int:
        """How many threads the tool has now."""
        return self._program_status("Threads")

    def program_peak_memory(self) -> int:
        """The tool's peak resident set so far, in bytes."""
        return self._program_status("VmHWM") * 1024

    def _program_status(self, field: str) -> int:
        pid = self._find_program()
        if pid is None:
            raise ConsoleSessionError("the tool is not running")
        status = Path(f"/proc/{pid}/status").read_text()
        return int(re.search(rf"^{field}:\s+(\d+)", status, re.MULTILINE).group(1))

    def key_id(self, serial: int) -> int:
        """The simulator's id of the key with this serial number."""
        return next(key["id"] for key in self.control.list() if key["serial"] == serial)

    # --- internals ------------------------------------------------------------------------

    def _read_until_waiting(self) -> str:
        raw = b""
        deadline = time.monotonic() + self._timeout
        while True:
            try:
                raw += self._child.read_nonblocking(size=65536, timeout=0.02)
                continue
            except pexpect.TIMEOUT:
                pass
            except pexpect.EOF:
                self._ended = True
                break
            text = _normalise(raw)
            # The pty hands the tool's writes on asynchronously: a prompt seen while the tool
            # sits in read(2) was its last write, and nothing can follow it but our input.
            if text.endswith(PROMPTS) and self._program_waits_for_input():
                break
            if time.monotonic() > deadline:
                raise ConsoleSessionError(f"no prompt within {self._timeout} s; the tool wrote:\n{text!r}")
        text = _normalise(raw)
        self.transcript += text
        return text

    def _program_waits_for_input(self) -> bool:
        pid = self._find_program()
        if pid is None:
            return False
        try:
            fields = Path(f"/proc/{pid}/syscall").read_text().split()
        except OSError:     # gone meanwhile
            return False
        return len(fields) > 1 and fields[0] == str(READ_SYSCALL) and int(fields[1], 16) == STDIN_FD

    def _find_program(self) -> Optional[int]:
        if self._program_pid is None:
            self._program_pid = _child_named(self._child.pid, PROGRAM_NAME)
        return self._program_pid

    def _expect_echo(self, on: bool) -> None:
        if self.echo_is_on() != on:
            state = "off" if on else "on"
            raise ConsoleSessionError(f"terminal echo is {state} at the prompt:\n{self.transcript[-200:]!r}")

    def _expect_no_secret(self, output: str) -> None:
        for secret in self._secrets:
            if secret in output:
                raise ConsoleSessionError(f"the PIN {secret!r} shows in the output:\n{output!r}")


def _normalise(raw: bytes) -> str:
    return raw.decode("utf-8", errors="backslashreplace").replace("\r\n", "\n")


def _child_named(parent: int, name: str) -> Optional[int]:
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold blanks and parentheses
        match = re.fullmatch(r"(\d+) \((.*)\) \S+ (\d+) .*", text.strip(), re.DOTALL)
        if match and match.group(2) == name[:15] and int(match.group(3)) == parent:
            return int(match.group(1))
    return None
