"""Fixtures of the scripts' suites: a made-up system root for scripts/find-keys
(sysfs hidraw entries, device nodes, udev rules) and runs of the scripts as a
user without privileges."""

from __future__ import annotations

import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Optional

import pytest

SCRIPTS_TEST_DIR = Path(__file__).resolve().parent
REPO_ROOT = SCRIPTS_TEST_DIR.parent.parent
FIND_KEYS = REPO_ROOT / "scripts" / "find-keys"
RUNNER = REPO_ROOT / "scripts" / "with-simulated-keys"
KEYS_DIR = SCRIPTS_TEST_DIR / "keys"
UDEV_RULE = "70-plovrin-credman.rules"

sys.path.insert(0, str(REPO_ROOT / "tests" / "equipment"))
from simkeys.client import ControlClient, byte_string, wait_until  # noqa: E402,F401

USB, BLUETOOTH = 0x03, 0x05
OTHER_VENDOR = 0x046D               # a keyboard's
# A PC/SC socket where nothing listens: no PC/SC service.
NO_SERVICE = "/nonexistent/pcscd.comm"
# Root may open every node; the checks of access run as this user instead.
UNPRIVILEGED_USER = "nobody"

# find-keys' exit statuses, and what it says when there is no PC/SC service.
READY, NO_KEY_USABLE, NO_KEY = 0, 3, 4
NO_SERVICE_TEXT = "No PC/SC service is running, so no token in a smart-card reader can be seen."
INSTALL_SERVICE = "    sudo apt install pcscd"
ENABLE_SERVICE = "    sudo systemctl enable --now pcscd.socket"
# The last line whenever find-keys finds no key to use.
TRACE_HINT = ('Why plovrin-credman leaves a key out, or says "Unknown error.", its trace tells (never the PIN): '
              "FIDO_DEBUG=1 plovrin-credman 2>trace.txt")


@pytest.fixture(scope="module")
def control() -> Iterator[ControlClient]:
    """The simulated keys' control socket, for the suites that run beside the keys."""
    if "SIMKEYS_CONTROL" not in os.environ:
        pytest.fail("run this suite under scripts/with-simulated-keys with keys/tokens.json (CTest does)")
    with ControlClient() as client:
        yield client


def build_dir() -> Path:
    return Path(os.environ.get("PLOVRIN_BUILD_DIR") or REPO_ROOT / "build").resolve()


def maker_vendor_id() -> int:
    import json
    return int(json.loads((build_dir() / "equipment" / "build-settings.json").read_text())["ZelvaVendorId"])


class FakeSystem:
    """A directory standing for / as scripts/find-keys looks at it ($PLOVRIN_TEST_ROOT)."""

    def __init__(self, root: Path) -> None:
        self.root = root

    def add_hidraw(self, index: int, vendor_id: int, *, bus: int = USB, mode: Optional[int] = 0o666,
                   group: Optional[int] = None) -> Path:
        """A hidraw node as the kernel shows it; mode None: sysfs only, no device node."""
        entry = self.root / "sys" / "class" / "hidraw" / f"hidraw{index}"
        (entry / "device").mkdir(parents=True)
        (entry / "uevent").write_text(f"MAJOR=240\nMINOR={index}\nDEVNAME=hidraw{index}\n")
        (entry / "device" / "uevent").write_text(
            f"DRIVER=hid-generic\nHID_ID={bus:04X}:{vendor_id:08X}:00001234\n"
            f"HID_NAME=Some Device\nHID_PHYS=usb-0000:00:14.0-1/input0\n")
        node = self.root / "dev" / f"hidraw{index}"
        if mode is not None:
            node.parent.mkdir(exist_ok=True)
            node.touch()
            if group is not None:
                os.chown(node, -1, group)
            node.chmod(mode)
        return node

    def install_udev_rule(self, directory: str = "etc/udev/rules.d") -> Path:
        rule = self.root / directory / UDEV_RULE
        rule.parent.mkdir(parents=True, exist_ok=True)
        rule.write_text('KERNEL=="hidraw*", MODE="0660", GROUP="plugdev"\n')
        return rule

    def install_pcscd(self) -> None:
        daemon = self.root / "usr" / "sbin" / "pcscd"
        daemon.parent.mkdir(parents=True, exist_ok=True)
        daemon.touch()


def _readable_temporary_directory(prefix: str) -> Path:
    # The unprivileged user must reach it as well.
    directory = Path(tempfile.mkdtemp(prefix=prefix))
    directory.chmod(0o755)
    return directory


@pytest.fixture
def system() -> Iterator[FakeSystem]:
    root = _readable_temporary_directory("find-keys-root-")
    yield FakeSystem(root)
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def settings_dir() -> Iterator[Path]:
    """An empty build directory for build settings of a test's own."""
    directory = _readable_temporary_directory("find-keys-build-")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@dataclass
class User:
    """Who runs the script: the command prefix, the name, and the group plugdev as it stands for them."""
    prefix: list[str]
    name: str
    in_plugdev: bool            # in the group database
    plugdev_in_login: bool      # in the process's groups
    script: Path                # scripts/find-keys where this user may run it


@pytest.fixture
def unprivileged_user(settings_dir: Path) -> User:
    """The user running the tests, or `nobody` without supplementary groups when that is root.

    `nobody` runs a copy of the script: a checkout under /root is out of its reach."""
    try:
        plugdev = grp.getgrnam("plugdev")
    except KeyError:
        plugdev = None
    if os.geteuid() != 0:
        name = pwd.getpwuid(os.geteuid()).pw_name
        primary = pwd.getpwuid(os.geteuid()).pw_gid
        in_plugdev = plugdev is not None and (name in plugdev.gr_mem or primary == plugdev.gr_gid)
        in_login = plugdev is not None and plugdev.gr_gid in os.getgroups() + [os.getegid()]
        return User([], name, in_plugdev, in_login, FIND_KEYS)
    script = settings_dir / "scripts" / "find-keys"
    script.parent.mkdir(mode=0o755)
    shutil.copy(FIND_KEYS, script)
    account = pwd.getpwnam(UNPRIVILEGED_USER)
    in_plugdev = plugdev is not None and (UNPRIVILEGED_USER in plugdev.gr_mem or account.pw_gid == plugdev.gr_gid)
    return User(["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups"],
                UNPRIVILEGED_USER, in_plugdev, account.pw_gid == (plugdev.gr_gid if plugdev else -1), script)


@pytest.fixture
def readable_build(settings_dir: Path) -> Path:
    """The build's settings and udev rule where any user may read them (a build under /root is out of reach)."""
    settings = [line for line in (build_dir() / "CMakeCache.txt").read_text().splitlines()
                if line.startswith(("ZelvaVendorId:", "PlovrinProductName:"))]
    (settings_dir / "CMakeCache.txt").write_text("\n".join(settings) + "\n")
    (settings_dir / "udev").mkdir(mode=0o755)
    shutil.copy(build_dir() / "udev" / UDEV_RULE, settings_dir / "udev" / UDEV_RULE)
    return settings_dir


def ownership_of(path: Path) -> str:
    status = path.stat()
    return (f"owner {pwd.getpwuid(status.st_uid).pw_name}, group {grp.getgrgid(status.st_gid).gr_name}, "
            f"mode {stat.S_IMODE(status.st_mode):04o}")


def run_find_keys(root: Optional[Path], *, pcsc_socket: Optional[str] = NO_SERVICE,
                  build: Optional[Path] = None, user: Optional[User] = None,
                  timeout: float = 60.0) -> subprocess.CompletedProcess:
    """scripts/find-keys on `root`, with the PC/SC service at `pcsc_socket` (None: as the environment has it)."""
    environment = dict(os.environ)
    environment.pop("PLOVRIN_TEST_ROOT", None)
    if root is not None:
        environment["PLOVRIN_TEST_ROOT"] = str(root)
    if pcsc_socket is not None:
        environment["PCSCLITE_CSOCK_NAME"] = pcsc_socket
    command = [str(user.script if user else FIND_KEYS), "--build-dir", str(build or build_dir())]
    return subprocess.run((user.prefix if user else []) + command, env=environment, capture_output=True,
                          text=True, timeout=timeout)


@contextmanager
def holding_open(node: Path) -> Iterator[int]:
    """Another program of this user (`sleep`) with the node open as its standard input; yields its PID."""
    with node.open("rb") as opened:
        program = subprocess.Popen(["sleep", "60"], stdin=opened)
    try:
        # Until it has exec'd, /proc names the Python that forked it.
        assert wait_until(lambda: Path(f"/proc/{program.pid}/comm").read_text().strip() == "sleep")
        yield program.pid
    finally:
        program.kill()
        program.wait()


def open_node_note(node: Path, pid: int) -> str:
    """What find-keys says of a maker's USB key that `sleep` (PID `pid`) has open."""
    return (f"{node} is open in sleep (PID {pid}): while one of them has a request on the key (a browser waiting "
            "for a touch, say), the key answers no other program, and plovrin-credman waits for it, within its time "
            "limits. Touch the key, close the page that waits, or end that program.")
