"""The machine's PC/SC service: Debian's pcscd, started as Debian starts it, and what it sees.

On a Debian desktop systemd listens on pcscd.socket's ListenStream
(/run/pcscd/pcscd.comm, SocketMode 0666) and, when a client connects, starts
pcscd.service's ExecStart (`pcscd --foreground --auto-exit $PCSCD_ARGS`, with
the variables of /etc/default/pcscd in its command line and its environment:
`LIBCCID_ifdLogLevel=0x000F` there makes libccid log every CCID message) with
the listening socket as file descriptor 3 (LISTEN_FDS=1, LISTEN_PID); pcscd ends itself 60 s after its last
client has gone, and the next client starts it again. The machine has no
systemd, so `SocketActivatedPcscd` does just that, reading both units from the
installed package. pcscd finds the USB readers itself, through libudev, and
drives them with libccid.

`PcscView` asks the service, as any client, which readers it lists and what
their slots hold; the tests wait on it for pcscd to follow a reader plugged or
pulled and a card put in or taken out.
"""

from __future__ import annotations

import os
import re
import select
import shlex
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, NamedTuple, Optional

from smartcard import scard

UNITS = (Path("/lib/systemd/system"), Path("/usr/lib/systemd/system"))
ENVIRONMENT_FILE = Path("/etc/default/pcscd")
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
LISTEN_FD = 3
# systemd's start limit: a service that fails at once this many times in a row is given up, and
# its socket closed, so that clients are refused instead of left waiting.
QUICK_FAILURE = 1.0        # seconds
START_LIMIT = 5
STOP_TIMEOUT = 30.0
WAIT_TIMEOUT = 60.0        # seconds for pcscd to follow a reader or a card on a busy emulated machine
POLL_INTERVAL = 0.05
LIST_ATTEMPTS = 10         # times the reader list is asked for while readers come and go


def _unit_value(unit: str, section: str, key: str) -> str:
    """One setting of an installed systemd unit."""
    path = next((directory / unit for directory in UNITS if (directory / unit).is_file()), None)
    if path is None:
        raise FileNotFoundError(f"{unit} is not installed (package pcscd)")
    current = None
    for line in path.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            current = line.strip("[]")
        elif current == section and line.startswith(f"{key}="):
            return line.split("=", 1)[1].strip()
    raise ValueError(f"{path} has no {key} in [{section}]")


def _environment_file(path: Path) -> dict[str, str]:
    """systemd's EnvironmentFile=-: VAR=value lines, missing file allowed."""
    variables: dict[str, str] = {}
    if not path.is_file():
        return variables
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")) or "=" not in line:
            continue
        name, value = line.split("=", 1)
        words = shlex.split(value)
        variables[name.strip()] = " ".join(words)
    return variables


def _exec_command(line: str, variables: dict[str, str]) -> list[str]:
    """ExecStart's command as systemd runs it: its prefixes dropped, "${VAR}" one word, "$VAR" split
    into words (nothing when unset)."""
    line = line.lstrip("-@:+!")
    command: list[str] = []
    for word in shlex.split(line):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            command += variables.get(whole.group(1), "").split()
            continue
        command.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: variables.get(m.group(1), ""), word))
    return command


class SocketActivatedPcscd:
    """pcscd.socket and pcscd.service as systemd runs them; pcscd's output goes to `log`."""

    def __init__(self, log: Path) -> None:
        self._log = log
        self._listener: Optional[socket.socket] = None
        self._wake_read, self._wake_write = os.pipe()
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._process: Optional[subprocess.Popen] = None
        self._lock = threading.Lock()
        self.starts = 0        # how often pcscd was started

    def start(self) -> None:
        path = Path(_unit_value("pcscd.socket", "Socket", "ListenStream"))
        mode = int(_unit_value("pcscd.socket", "Socket", "SocketMode"), 8)
        variables = _environment_file(ENVIRONMENT_FILE)
        command = _exec_command(_unit_value("pcscd.service", "Service", "ExecStart"), variables)
        environment = {"PATH": SYSTEMD_PATH, **variables}
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(path))
        os.chmod(path, mode)
        listener.listen(socket.SOMAXCONN)
        self._listener = listener
        self._path = path
        self._thread = threading.Thread(target=self._activate, args=(command, environment), name="pcscd.socket",
                                        daemon=True)
        self._thread.start()

    def stop_pcscd(self) -> None:
        """Ends the pcscd that runs, if one does (SIGTERM to its PID, as `systemctl stop
        pcscd.service` does), and leaves the socket listening: the next client starts a fresh one."""
        with self._lock:
            process = self._process
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop(self) -> None:
        """Stops pcscd (SIGTERM to its PID, as systemctl stop does) and closes the socket."""
        with self._lock:
            self._stopping.set()
            process = self._process
        os.write(self._wake_write, b"x")
        if process is not None and process.poll() is None:
            process.terminate()
        if self._thread is not None:
            self._thread.join(STOP_TIMEOUT)
        if self._listener is not None:
            self._listener.close()
            self._path.unlink(missing_ok=True)
        os.close(self._wake_read)
        os.close(self._wake_write)

    def _activate(self, command: list[str], environment: dict[str, str]) -> None:
        assert self._listener is not None
        fd = self._listener.fileno()
        quick_failures = 0
        while not self._stopping.is_set():
            ready, _, _ = select.select([fd, self._wake_read], [], [])
            if self._stopping.is_set():
                return
            if fd not in ready:
                continue
            started = time.monotonic()
            with open(self._log, "ab") as log, self._lock:
                if self._stopping.is_set():
                    return
                # The listening socket becomes descriptor 3 of pcscd, whose own PID LISTEN_PID names
                # (bash: dash takes no descriptor above 9 in a redirection).
                self._process = subprocess.Popen(
                    ["bash", "-c", f'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@" {LISTEN_FD}<&{fd} {fd}<&-', "pcscd",
                     *command],
                    env=environment, pass_fds=(fd,), stdin=subprocess.DEVNULL,
                    stdout=log, stderr=log, start_new_session=True)
                self.starts += 1
            self._process.wait()
            failed_at_once = self._process.returncode != 0 and time.monotonic() - started < QUICK_FAILURE
            quick_failures = quick_failures + 1 if failed_at_once else 0
            if quick_failures >= START_LIMIT:
                with open(self._log, "a") as log:
                    print(f"pcscd.socket: pcscd failed {START_LIMIT} times at its start; given up", file=log)
                self._listener.close()   # the clients waiting in its queue are refused
                return
            if quick_failures:
                time.sleep(QUICK_FAILURE)


class SlotState(NamedTuple):
    """What pcscd reports of a reader: its event state flags and the ATR of the card in it."""
    state: int
    atr: bytes

    @property
    def card_present(self) -> bool:
        return bool(self.state & scard.SCARD_STATE_PRESENT)


class PcscView:
    """The service as a client sees it, asked afresh each time (pcscd may have restarted)."""

    def readers(self) -> dict[str, SlotState]:
        """Every reader pcscd lists, in its order, with what its slot holds; empty without readers."""
        result, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
        if result != scard.SCARD_S_SUCCESS:
            return {}
        try:
            result, names = self._list_readers(context)
            if result != scard.SCARD_S_SUCCESS or not names:
                return {}
            result, states = scard.SCardGetStatusChange(
                context, 0, [(name, scard.SCARD_STATE_UNAWARE) for name in names])
            if result not in (scard.SCARD_S_SUCCESS, scard.SCARD_E_TIMEOUT):
                return {}
            return {name: SlotState(event_state, bytes(atr)) for name, event_state, atr in states}
        finally:
            scard.SCardReleaseContext(context)

    @staticmethod
    def _list_readers(context: int) -> tuple[int, list[str]]:
        # pyscard's SCardListReaders raised SystemError once here while a reader was going (as the
        # last of two was pulled out); asked again a moment later, it answers.
        for _ in range(LIST_ATTEMPTS - 1):
            try:
                return scard.SCardListReaders(context, [])
            except SystemError:
                time.sleep(POLL_INTERVAL)
        return scard.SCardListReaders(context, [])

    def wait_for(self, condition: Callable[[dict[str, SlotState]], bool], what: str,
                 timeout: float = WAIT_TIMEOUT) -> dict[str, SlotState]:
        """Waits until the readers meet `condition`; returns them. Raises AssertionError naming `what`."""
        deadline = time.monotonic() + timeout
        while True:
            readers = self.readers()
            if condition(readers):
                return readers
            if time.monotonic() > deadline:
                raise AssertionError(f"pcscd did not get there within {timeout} s: {what}; it lists {readers}")
            time.sleep(POLL_INTERVAL)
