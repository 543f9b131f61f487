"""A private pcscd with vpcd readers, never the system's.

pcscd always puts its socket in /run/pcscd, so it runs in a mount namespace of
its own with a directory of ours bound over /run/pcscd; clients reach it with
PCSCLITE_CSOCK_NAME. The mount namespace is made inside a user namespace of
the user's own, where the user is root, so that no root is needed; where no
user namespace can be made (root in a chroot), root makes it alone.

Each vpcd entry of its configuration gives two readers, "<name> 00 00" on PORT
and "<name> 00 01" on PORT + 1; with no entry, pcscd runs without readers.
pcscd lists the readers in the order of the entries, each entry's two
together. A pcscd that cannot bind a port starts anyway, without those
readers, so every start is checked against the reader list and retried on
other ports.

The readers can change only by a restart: pcscd 1.9.9 built with libudev (as
Debian's) ignores SIGUSR1 (its HPReCheckSerialReaders does nothing), and the
serial-reader recheck that other builds run on it gives up as soon as the
configuration has changed. Stopping takes pcscd a few milliseconds (it ends at
once on SIGTERM), starting about 50 ms; the cards' vpcd ports are kept.

The vpcd driver keeps its readers in a static table indexed by the slot
within an entry, so two entries served by one loaded driver overwrite each
other's ports (and entries need names of their own, or pcscd repeats the
names). Each entry therefore gets its own copy of the driver: pcscd loads a
library once per path, and the dynamic loader once per file.
"""

from __future__ import annotations

import asyncio
import random
import shutil
import socket
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .parent_death import stop_process, terminate_with_parent
from .pcsc_client import list_readers

PCSCD = Path("/usr/sbin/pcscd")     # off the PATH of users who are not root
VPCD_DRIVER = Path("/usr/lib/pcsc/drivers/serial/libifdvpcd.so")
SYSTEM_SOCKET_DIR = Path("/run/pcscd")
PORT_RANGE = (20000, 60000)
START_ATTEMPTS = 8
READERS_TIMEOUT = 3.0
READERS_POLL_INTERVAL = 0.02
STOP_TIMEOUT = 5.0
SOCKET_PATH_LIMIT = 107
# The ways to a mount namespace of pcscd's own, tried in this order.
NAMESPACE_OPTIONS = (
    ("--user", "--map-root-user", "--mount", "--propagation", "private"),
    ("--mount", "--propagation", "private"),
)
# Run in that namespace with our run directory, then pcscd's arguments. Where
# /run/pcscd is missing and only root could make it, an empty /run (of this
# namespace only) takes it.
NAMESPACE_SCRIPT = f"""
[ -d {SYSTEM_SOCKET_DIR} ] || mkdir {SYSTEM_SOCKET_DIR} 2>/dev/null ||
    {{ mount -t tmpfs -o mode=755 tmpfs {SYSTEM_SOCKET_DIR.parent} && mkdir {SYSTEM_SOCKET_DIR}; }} || exit
mount --bind "$1" {SYSTEM_SOCKET_DIR} || exit
shift
exec {PCSCD} --foreground "$@"
"""


class PcscdError(RuntimeError):
    """The private pcscd could not be started with its readers."""


@dataclass(frozen=True)
class ReaderEntry:
    """One vpcd entry: an id of the equipment's (never reused) and the name pcscd gives its two readers."""

    id: int
    name: bytes

    def reader_names(self) -> tuple[bytes, bytes]:
        return self.name + b" 00 00", self.name + b" 00 01"


@dataclass(frozen=True)
class ReaderSlot:
    """One reader of the private pcscd: its position in pcscd's list, its name and vpcd port."""

    slot: int
    name: bytes
    port: int


def _port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("", port))
        except OSError:
            return False
    return True


def _pick_free_port_pair(taken: set[int]) -> int:
    """The base of two consecutive free ports, not among `taken`."""
    while True:
        base = random.randrange(PORT_RANGE[0], PORT_RANGE[1], 2)
        if base not in taken and _port_is_free(base) and _port_is_free(base + 1):
            return base


def _polkit_flag() -> list[str]:
    # Newer pcscd needs the flag; 1.9.9 has no polkit and refuses it.
    help_text = subprocess.run([str(PCSCD), "--help"], capture_output=True, text=True).stdout
    return ["--disable-polkit"] if "--disable-polkit" in help_text else []


def _unshare_command() -> list[str]:
    """The unshare command that gives pcscd a mount namespace of its own on this machine."""
    refusals = []
    for options in NAMESPACE_OPTIONS:
        probe = subprocess.run(["unshare", *options, "true"], capture_output=True, text=True)
        if probe.returncode == 0:
            return ["unshare", *options]
        refusals.append(probe.stderr.strip().replace("\n", " ") or f"exit status {probe.returncode}")
    raise PcscdError("cannot give pcscd a mount namespace of its own: this user cannot make a user "
                     f"namespace ({refusals[0]}), and without one only root can ({refusals[1]})")


def pcscd_socket_path(directory: Path) -> Path:
    """Where the private pcscd working in `directory` puts its socket (PCSCLITE_CSOCK_NAME)."""
    return directory / "run" / "pcscd.comm"


class PrivatePcscd:
    """The private pcscd and its readers.

    Start and stop it from the thread that runs the event loop: pcscd is told
    to end when the thread that started it ends.
    """

    def __init__(self, directory: Path) -> None:
        self._directory = directory
        self._process: Optional[subprocess.Popen] = None
        self._command: list[str] = []        # pcscd in its namespace, with its options
        self._ports: dict[int, int] = {}     # entry id -> vpcd base port, kept across restarts
        self.readers: list[ReaderSlot] = []
        if len(str(self.socket_path)) > SOCKET_PATH_LIMIT:
            raise PcscdError(f"socket path too long for AF_UNIX: {self.socket_path}")

    @property
    def socket_path(self) -> Path:
        return pcscd_socket_path(self._directory)

    @property
    def _run_dir(self) -> Path:
        return self._directory / "run"

    @property
    def _conf_dir(self) -> Path:
        return self._directory / "conf"

    @property
    def _log_path(self) -> Path:
        return self._directory / "pcscd.log"

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process is not None else None

    async def start(self, entries: list[ReaderEntry]) -> None:
        """Starts pcscd with these entries, in this order; returns once it lists all their readers."""
        if not self._command:
            self._command = [*_unshare_command(), "sh", "-c", NAMESPACE_SCRIPT, "pcscd-namespace",
                             str(self._run_dir), *_polkit_flag(), "-c", str(self._conf_dir)]
        failures = []
        for attempt in range(START_ATTEMPTS):
            bases = self._choose_ports(entries, fresh=attempt > 0)
            self._launch(entries, bases)
            expected = [name for entry in entries for name in entry.reader_names()]
            if await self._await_readers(expected):
                self._ports = {entry.id: base for entry, base in zip(entries, bases)}
                self.readers = [ReaderSlot(slot, name, base + slot % 2)
                                for slot, (name, base) in enumerate(zip(expected, _doubled(bases)))]
                return
            failures.append(bases)
            self.stop()
        raise PcscdError(f"pcscd did not offer its {2 * len(entries)} readers on ports {failures}; "
                         f"see {self._log_path}")

    async def restart(self, entries: list[ReaderEntry]) -> None:
        """Every reader leaves; then pcscd offers the readers of these entries, in this order."""
        self.stop()
        await self.start(entries)

    def stop(self) -> None:
        if self._process is None:
            return
        stop_process(self._process, STOP_TIMEOUT)
        self._process = None
        self.readers = []

    def _choose_ports(self, entries: list[ReaderEntry], fresh: bool) -> list[int]:
        """An entry keeps its port unless `fresh`: its cards find it where they were."""
        taken: set[int] = set()
        bases = []
        for entry in entries:
            base = self._ports.get(entry.id) if not fresh else None
            if base is None or base in taken:
                base = _pick_free_port_pair(taken)
            taken.add(base)
            bases.append(base)
        return bases

    def _launch(self, entries: list[ReaderEntry], bases: list[int]) -> None:
        for stale in (self._run_dir, self._conf_dir):
            shutil.rmtree(stale, ignore_errors=True)
            stale.mkdir(parents=True)
        configuration = b"\n".join(b'FRIENDLYNAME "%s"\nDEVICENAME /dev/null:%d\nLIBPATH %s\n'
                                   % (entry.name, base, bytes(self._driver_copy(entry.id)))
                                   for entry, base in zip(entries, bases))
        (self._conf_dir / "vpcd").write_bytes(configuration)
        with open(self._log_path, "ab") as log:
            self._process = subprocess.Popen(
                self._command,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True, preexec_fn=terminate_with_parent)

    def _driver_copy(self, entry_id: int) -> Path:
        copy = self._directory / "drivers" / f"libifdvpcd-{entry_id}.so"
        if not copy.exists():
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(VPCD_DRIVER, copy)
        return copy

    async def _await_readers(self, expected: list[bytes]) -> bool:
        """Whether pcscd comes to list exactly these readers; False when it lacks some or died."""
        assert self._process is not None
        loop = asyncio.get_running_loop()
        deadline = loop.time() + READERS_TIMEOUT
        while loop.time() < deadline:
            if self._process.poll() is not None:
                return False
            if self.socket_path.exists() and await asyncio.to_thread(list_readers) == expected:
                return True
            await asyncio.sleep(READERS_POLL_INTERVAL)
        return False


def _doubled(bases: list[int]) -> list[int]:
    """Each entry's base port once for each of its two readers."""
    return [base for base in bases for _ in range(2)]
