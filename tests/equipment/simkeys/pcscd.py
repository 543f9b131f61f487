"""A private pcscd with vpcd readers, never the system's.

pcscd always puts its socket in /run/pcscd, so it runs in a mount namespace of
its own with a directory of ours bound over /run/pcscd; clients reach it with
PCSCLITE_CSOCK_NAME. The mount namespace is made inside a user namespace of
the user's own, where the user is root, so that no root is needed; where no
user namespace can be made (root in a chroot), root makes it alone.

Each vpcd entry of its configuration gives two readers, "<name> 00 00" on PORT
and "<name> 00 01" on PORT + 1; with no entry, pcscd runs without readers. A
pcscd that cannot bind a port starts anyway, without those readers, so every
start is checked against the reader list and retried on other ports.

The vpcd driver keeps its readers in a static table indexed by the slot
within an entry, so two entries served by one loaded driver overwrite each
other's ports (and entries need names of their own, or pcscd repeats the
names). Each entry therefore gets its own copy of the driver: pcscd loads a
library once per path, and the dynamic loader once per file.
"""

from __future__ import annotations

import random
import shutil
import socket
import string
import subprocess
import time
from pathlib import Path
from typing import Callable, Optional

from .parent_death import stop_process, terminate_with_parent
from .vpcd_card import ReaderSlot

PCSCD = Path("/usr/sbin/pcscd")     # off the PATH of users who are not root
VPCD_DRIVER = Path("/usr/lib/pcsc/drivers/serial/libifdvpcd.so")
SYSTEM_SOCKET_DIR = Path("/run/pcscd")
READER_NAME_PREFIX = "Virtual PCD"
PORT_RANGE = (20000, 60000)
START_ATTEMPTS = 8
READERS_TIMEOUT = 3.0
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


def _port_is_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("", port))
        except OSError:
            return False
    return True


def _pick_free_port_pairs(count: int) -> list[int]:
    """Base ports of `count` pairs of consecutive free ports."""
    bases: list[int] = []
    while len(bases) < count:
        base = random.randrange(PORT_RANGE[0], PORT_RANGE[1], 2)
        if base not in bases and _port_is_free(base) and _port_is_free(base + 1):
            bases.append(base)
    return bases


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


def _entry_name(index: int) -> str:
    return f"{READER_NAME_PREFIX} {string.ascii_uppercase[index]}"


class PrivatePcscd:
    def __init__(self, directory: Path, reader_count: int,
                 list_readers: Callable[[], Optional[list[str]]]) -> None:
        """`list_readers` asks the daemon at `socket_path` for its readers (None: no answer)."""
        self._directory = directory
        self._entries = (reader_count + 1) // 2
        self._list_readers = list_readers
        self._process: Optional[subprocess.Popen] = None
        self._unshare: list[str] = []
        self.readers: list[ReaderSlot] = []
        if len(str(self.socket_path)) > SOCKET_PATH_LIMIT:
            raise PcscdError(f"socket path too long for AF_UNIX: {self.socket_path}")

    @property
    def socket_path(self) -> Path:
        return self._directory / "run" / "pcscd.comm"

    @property
    def _log_path(self) -> Path:
        return self._directory / "pcscd.log"

    @property
    def pid(self) -> Optional[int]:
        return self._process.pid if self._process is not None else None

    def start(self) -> None:
        self._unshare = _unshare_command()
        failures = []
        for _ in range(START_ATTEMPTS):
            bases = _pick_free_port_pairs(self._entries)
            self._launch(bases)
            names = self._await_readers()
            if names is not None:
                self.readers = self._map_readers(names, bases)
                return
            failures.append(bases)
            self.stop()
        raise PcscdError(f"pcscd did not offer its {2 * self._entries} readers on ports {failures}; "
                         f"see {self._log_path}")

    def stop(self) -> None:
        if self._process is None:
            return
        stop_process(self._process, STOP_TIMEOUT)
        self._process = None
        self.readers = []

    def _launch(self, bases: list[int]) -> None:
        run_dir, conf_dir = self._directory / "run", self._directory / "conf"
        for stale in (run_dir, conf_dir):
            shutil.rmtree(stale, ignore_errors=True)
            stale.mkdir(parents=True)
        entries = [f'FRIENDLYNAME "{_entry_name(index)}"\nDEVICENAME /dev/null:{base}\n'
                   f'LIBPATH {self._driver_copy(index)}\n'
                   for index, base in enumerate(bases)]
        (conf_dir / "vpcd").write_text("\n".join(entries))
        arguments = [str(run_dir), *_polkit_flag(), "-c", str(conf_dir)]
        log = open(self._log_path, "ab")
        with log:
            self._process = subprocess.Popen(
                [*self._unshare, "sh", "-c", NAMESPACE_SCRIPT, "pcscd-namespace", *arguments],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True, preexec_fn=terminate_with_parent)

    def _driver_copy(self, index: int) -> Path:
        copy = self._directory / "drivers" / f"libifdvpcd-{string.ascii_uppercase[index]}.so"
        if not copy.exists():
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(VPCD_DRIVER, copy)
        return copy

    def _await_readers(self) -> Optional[list[str]]:
        """The reader names once all are there; None when the daemon lacks some or died."""
        assert self._process is not None
        expected = 2 * self._entries
        deadline = time.monotonic() + READERS_TIMEOUT
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return None
            if self.socket_path.exists():
                names = self._list_readers()
                if names is not None and len(names) == expected:
                    return names
            time.sleep(0.02)
        return None

    def _map_readers(self, names: list[str], bases: list[int]) -> list[ReaderSlot]:
        ports = {}
        for index, base in enumerate(bases):
            ports[f"{_entry_name(index)} 00 00"] = base
            ports[f"{_entry_name(index)} 00 01"] = base + 1
        if set(names) != set(ports):
            raise PcscdError(f"unexpected reader names {names}")
        return [ReaderSlot(slot, name, ports[name]) for slot, name in enumerate(names)]
