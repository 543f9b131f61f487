"""A program on a pseudo-terminal of its own, driven with pexpect and reaped with its resource usage.

The child is started with posix_spawn (glibc's vfork path), not with
pexpect.spawn: a fork of this Python process would run Python code in the
child and fault in its pages before the exec, which costs the child some
15 ms of CPU and 30 ms of wall time that are not the program's. It becomes
the leader of a new session whose controlling terminal is the pseudo-terminal
(fido2-token opens /dev/tty for the PIN). pexpect reads the terminal through
fdspawn, and the child is reaped with wait4, which gives its rusage.
"""

from __future__ import annotations

import errno
import os
import resource
import select
import shutil
import signal
import time
from dataclasses import dataclass
from typing import Optional, Sequence

from pexpect import fdpexpect


@dataclass(frozen=True)
class ExitReport:
    status: int                 # exit status, or 128 + N for signal N
    seconds: float              # perf_counter when the child was seen to end
    usage: resource.struct_rusage

    @property
    def cpu_seconds(self) -> float:
        return self.usage.ru_utime + self.usage.ru_stime


class TerminalChild:
    """Spawns `argv` on a new terminal; use as a context manager so that a
    child left running by a failed step is killed (by its PID) and reaped."""

    def __init__(self, argv: Sequence[str], timeout: float = 30.0) -> None:
        executable = shutil.which(argv[0])
        if executable is None:
            raise FileNotFoundError(argv[0])
        master, slave = os.openpty()   # both close on exec
        terminal_name = os.ttyname(slave)
        os.close(slave)
        # The session's first terminal opened without O_NOCTTY becomes its
        # controlling terminal; glibc runs setsid before the file actions.
        file_actions = [
            (os.POSIX_SPAWN_OPEN, 0, terminal_name, os.O_RDWR, 0),
            (os.POSIX_SPAWN_DUP2, 0, 1),
            (os.POSIX_SPAWN_DUP2, 0, 2),
        ]
        self.started = time.perf_counter()
        self.pid = os.posix_spawn(executable, list(argv), dict(os.environ),
                                  file_actions=file_actions, setsid=True)
        self._master = master
        self._terminal = fdpexpect.fdspawn(master, timeout=timeout, encoding="utf-8", maxread=65536)
        self.exit_report: Optional[ExitReport] = None
        self.final_output = ""   # what followed the last match, once the child has exited

    def __enter__(self) -> "TerminalChild":
        return self

    def __exit__(self, *exception: object) -> None:
        if self.exit_report is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._reap(timeout=10.0)
        os.close(self._master)

    def expect(self, pattern: str, timeout: float = -1) -> float:
        """Waits for `pattern` (a regular expression); returns when it was seen."""
        self._terminal.expect(pattern, timeout=timeout)
        return time.perf_counter()

    def text_before(self) -> str:
        """The output between the previous match and the last one."""
        return self._terminal.before.replace("\r\n", "\n")

    def send_line(self, text: str) -> float:
        """Sends `text` and a newline; returns when it was sent."""
        sent = time.perf_counter()
        os.write(self._master, (text + "\n").encode())
        return sent

    def wait_exit(self, timeout: float = 30.0) -> ExitReport:
        """Drains the output until the child has closed the terminal, then reaps it."""
        report = self._reap(timeout)
        if report is None:
            raise TimeoutError(f"process {self.pid} did not exit within {timeout} s")
        return report

    def _reap(self, timeout: float) -> Optional[ExitReport]:
        deadline = time.monotonic() + timeout
        output = bytearray()
        # The end of the terminal's output marks the end of the process; only
        # then is it reaped, so that no polling interval is measured.
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self._master], [], [], max(0.0, deadline - time.monotonic()))
            if not readable:
                continue
            try:
                chunk = os.read(self._master, 65536)
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                break
            if not chunk:
                break
            output += chunk
        self.final_output = (self._terminal.buffer + output.decode("utf-8", "replace")).replace("\r\n", "\n")
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.exit_report = ExitReport(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status)
                                              else 128 + os.WTERMSIG(status),
                                              time.perf_counter(), usage)
                return self.exit_report
            time.sleep(0.0005)
        return None
