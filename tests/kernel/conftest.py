"""Fixtures of the kernel suite, which runs inside the virtual machine of scripts/test-kernel as root.

`attach_keys` attaches the simulated keys of a key file through the kernel,
with USB smart-card readers when asked; `start_program` runs plovrin-credman on
a pseudo-terminal (as root, or as another user of the machine) with nothing
between it and the kernel: no preload library, no private pcscd. The machine's
PC/SC service is Debian's pcscd with libccid, socket-activated as on a Debian
desktop once a test asks for it (`pcscd`), and then until the end of the run;
before that the machine has none. Each test that asks for it meets a pcscd of
its own: pcscd is ended before the test's readers are pulled out at its end,
and the next client starts a fresh one. Every dialogue's transcript is kept in
$KERNEL_TEST_OUT/transcripts/ with the time it took, when that variable names a
directory, and pcscd's output in $KERNEL_TEST_OUT/logs/pcscd.log.
"""

from __future__ import annotations

import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

import pexpect
import pytest

KERNEL_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(KERNEL_DIR))
sys.path.insert(0, str(KERNEL_DIR.parent / "e2e"))

from console_session import PROGRAM_NAME, ConsoleSession, RunEnd  # noqa: E402
from kernel_keys import KernelKeys  # noqa: E402
from pcsc_service import PcscView, SocketActivatedPcscd  # noqa: E402

KEYS_DIR = KERNEL_DIR / "keys"
DIALOGUE_TIMEOUT = 60.0   # seconds for one screen: an emulated machine on busy cores
PROGRAM_ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TERM": "dumb"}


def pytest_configure(config: pytest.Config) -> None:
    # It makes uhid devices and a USB gadget, and adds users: never on the machine it is started from.
    if os.environ.get("PLOVRIN_KERNEL_VM") != "1" or os.geteuid() != 0:
        raise pytest.UsageError("the kernel suite runs as root inside the virtual machine of scripts/test-kernel")


class TimedSession(ConsoleSession):
    """A run of the program that knows how long it took, from its start to its first screen and to
    its end."""

    def __init__(self, child: pexpect.spawn, timeout: float, user: str) -> None:
        super().__init__(child, timeout, program_pid=child.pid)
        self.user = user
        self.started = time.monotonic()
        self.first_screen: Optional[float] = None
        self.ended: Optional[float] = None

    def read_screen(self) -> str:
        screen = super().read_screen()
        if self.first_screen is None:
            self.first_screen = time.monotonic()
        return screen

    def finish(self) -> RunEnd:
        end = super().finish()
        self.ended = time.monotonic()
        return end


@pytest.fixture(scope="session")
def build_dir() -> Path:
    directory = Path(os.environ.get("PLOVRIN_BUILD_DIR") or KERNEL_DIR.parent.parent / "build").resolve()
    if not (directory / PROGRAM_NAME).is_file():
        pytest.fail(f"{directory / PROGRAM_NAME} is not built (PLOVRIN_BUILD_DIR names the build directory)")
    return directory


@pytest.fixture
def attach_keys(request: pytest.FixtureRequest, build_dir: Path) -> Iterator[Callable[..., KernelKeys]]:
    """Attaches the keys of keys/NAME; `usb_serial` names the key that becomes the USB gadget,
    `readers` describe the USB smart-card readers plugged in. The simulator's and the bridge's logs
    are kept beside the transcripts."""
    started: list[tuple[KernelKeys, Path]] = []

    def attach(name: str, usb_serial: Optional[int] = None, readers: Sequence[dict] = ()) -> KernelKeys:
        work_dir = Path(tempfile.mkdtemp(prefix="kernel-keys-"))
        keys = KernelKeys(KEYS_DIR / name, work_dir, build_dir, usb_serial, readers)
        started.append((keys, work_dir))
        keys.start()
        return keys

    yield attach
    out = os.environ.get("KERNEL_TEST_OUT")
    for number, (keys, work_dir) in enumerate(started):
        keys.stop()
        if out:
            logs = Path(out) / "logs" / f"{file_name(request.node.nodeid)}.{number}"
            logs.mkdir(parents=True, exist_ok=True)
            for log in work_dir.glob("*.log"):
                shutil.copy(log, logs / log.name)
        shutil.rmtree(work_dir, ignore_errors=True)


@pytest.fixture(scope="session")
def pcsc_service() -> Iterator[SocketActivatedPcscd]:
    """The machine's PC/SC service from now on."""
    out = Path(os.environ.get("KERNEL_TEST_OUT") or tempfile.gettempdir()) / "logs"
    out.mkdir(parents=True, exist_ok=True)
    service = SocketActivatedPcscd(out / "pcscd.log")
    service.start()
    yield service
    service.stop()


@pytest.fixture
def pcscd(pcsc_service: SocketActivatedPcscd) -> Iterator[PcscView]:
    """What the PC/SC service sees. pcscd ends with the test, before its readers are pulled out
    (fixtures end in the reverse order): Debian's pcscd 1.9.9 can stay stuck in a reader's removal
    that follows a client's disconnection closely, and a stuck one would fail every later test."""
    yield PcscView()
    pcsc_service.stop_pcscd()


@pytest.fixture
def start_program(request: pytest.FixtureRequest, build_dir: Path) -> Iterator[Callable[..., ConsoleSession]]:
    """Starts plovrin-credman on a pty, as root or as `user` (with that user's groups)."""
    started: list[TimedSession] = []

    def start(user: Optional[str] = None) -> ConsoleSession:
        program = str(build_dir / PROGRAM_NAME)
        command = [program] if user is None else \
            ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--", program]
        # setpriv executes the program in its own process: the child is the program.
        child = pexpect.spawn(command[0], command[1:], env=PROGRAM_ENVIRONMENT, cwd="/",
                              timeout=DIALOGUE_TIMEOUT, echo=True)
        session = TimedSession(child, DIALOGUE_TIMEOUT, user or "root")
        started.append(session)
        return session

    yield start
    for session in started:
        session.close()
        keep_transcript(request.node.nodeid, session)


def file_name(test: str) -> str:
    """A file name for a test's id (the test's name and parameters)."""
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", test.split("::", 1)[-1]).strip("_")


def keep_transcript(test: str, session: TimedSession) -> None:
    out = os.environ.get("KERNEL_TEST_OUT")
    if not out:
        return
    directory = Path(out) / "transcripts"
    directory.mkdir(parents=True, exist_ok=True)
    took = f"{session.ended - session.started:.2f} s from start to end" if session.ended is not None \
        else "did not end"
    if session.first_screen is not None:
        took += f", the first screen after {session.first_screen - session.started:.2f} s"
    with open(directory / f"{file_name(test)}.txt", "a") as file:
        file.write(f"=== {test}, as {session.user}, {took}\n{session.transcript}\n")
