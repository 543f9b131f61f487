"""with-simulated-keys: runs a command beside simulated keys, then clears everything away.

    with-simulated-keys KEYS.json [--state-out FILE] [--control PATH] -- COMMAND [ARG...]

Starts the simulator for the keys of KEYS.json, which starts a private pcscd
for their readers, waits until every key is ready, runs COMMAND with VHID_DIR, LD_PRELOAD, PCSCLITE_CSOCK_NAME
and SIMKEYS_CONTROL pointing at them, stops what it started and exits with the
command's status (128 + N when a signal N ended it). Its own failures exit 125;
a command that cannot be run gives 126, or 127 when it is not found.

The command runs in a user namespace of the invoking user's own, as its root
(where one can be made): a program that makes itself non-dumpable then keeps
its /proc files the user's, and the user's harnesses keep the right to read
them (its /proc/PID/syscall, say), as they would for any program of theirs.

The command shares the runner's process group and terminal, so Ctrl-C reaches
it; the runner ignores SIGINT and SIGQUIT while it waits, as a shell does, and
passes SIGTERM and SIGHUP on. The simulator and the pcscd it starts run in
sessions of their own, are stopped by PID, and die with their parent (the
runner, the simulator) should it be killed outright.
Their output goes to log files in the runner's working directory, never to the
command's terminal.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import FrameType
from typing import Callable, Optional

from .client import ControlClient
from .keyfile import KeyFile, KeyFileError
from .parent_death import stop_process, terminate_with_parent
from .pcscd import pcscd_socket_path

EXIT_EQUIPMENT_FAILURE = 125
EXIT_NOT_EXECUTABLE = 126
EXIT_NOT_FOUND = 127
READY_TIMEOUT = 60.0
STOP_TIMEOUT = 5.0
PROGRAM = "with-simulated-keys"
WORK_DIR_PARENT = "/tmp"        # short paths: AF_UNIX socket paths stay under 108 bytes
WORK_DIR_PREFIX = "simkeys-"
OWNER_FILE = "owner"
SIMULATOR_LOG = "simulator.log"
SIMULATOR_ERROR = "error: "      # how the simulator reports why it could not start
CLONE_NEWUSER = 0x10000000


class RunnerError(RuntimeError):
    """The equipment could not be set up; the message tells the user why."""


class Interrupted(Exception):
    def __init__(self, signal_number: int) -> None:
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number


def parse_arguments(argv: list[str]) -> tuple[argparse.Namespace, list[str]]:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, usage=f"{PROGRAM} KEYS.json [--state-out FILE] [--control PATH] -- COMMAND [ARG...]")
    parser.add_argument("keys", type=Path, help="the key file")
    parser.add_argument("--state-out", type=Path, help="write the keys' final state here")
    parser.add_argument("--control", type=Path, help="where to create the control socket")
    if "--" not in argv:
        parser.error("missing -- before the command")
    split = argv.index("--")
    command = argv[split + 1:]
    if not command:
        parser.error("missing command after --")
    return parser.parse_args(argv[:split]), command


def _process_start_time(pid: int) -> Optional[str]:
    """The start time of a process (guards against a reused PID), None when it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat.rsplit(")", 1)[1].split()[19]


def _clear_stale_work_dirs() -> None:
    """Removes the working directories of earlier runs whose runner was killed outright."""
    for directory in Path(WORK_DIR_PARENT).glob(f"{WORK_DIR_PREFIX}*"):
        try:
            pid, start_time = (directory / OWNER_FILE).read_text().split()
        except (OSError, ValueError):
            continue   # still being set up, or not ours
        if _process_start_time(int(pid)) != start_time:
            shutil.rmtree(directory, ignore_errors=True)


def _claim_work_dir() -> Path:
    directory = Path(tempfile.mkdtemp(prefix=WORK_DIR_PREFIX, dir=WORK_DIR_PARENT))
    (directory / OWNER_FILE).write_text(f"{os.getpid()} {_process_start_time(os.getpid())}\n")
    return directory


def _preload_without(library: Path, value: str) -> str:
    return " ".join(entry for entry in value.replace(":", " ").split() if Path(entry).name != library.name)


class Equipment:
    """The simulator of one run (with its private pcscd), and their working directory."""

    def __init__(self, repo_root: Path, key_path: Path, control_path: Optional[Path]) -> None:
        build_dir = Path(os.environ.get("PLOVRIN_BUILD_DIR") or repo_root / "build").resolve()
        self.settings_path = build_dir / "equipment" / "build-settings.json"
        self.vhid_library = (build_dir / "equipment" / "libvhid.so").resolve()
        for needed in (self.settings_path, self.vhid_library):
            if not needed.is_file():
                raise RunnerError(f"{needed} is missing: build the project in {build_dir} "
                                  "(or set PLOVRIN_BUILD_DIR to the build directory)")
        try:
            KeyFile.load(key_path)
        except (OSError, KeyFileError) as error:
            raise RunnerError(f"{key_path}: {error}") from None
        self.key_path = key_path
        self.equipment_dir = repo_root / "tests" / "equipment"
        _clear_stale_work_dirs()
        self.work_dir = _claim_work_dir()
        self.vhid_dir = self.work_dir / "vhid"
        self.vhid_dir.mkdir()
        self.control_path = control_path.resolve() if control_path else self.work_dir / "control.sock"
        self.pcscd_dir = self.work_dir / "pcsc"
        self.pcscd_socket = pcscd_socket_path(self.pcscd_dir)
        self.simulator: Optional[subprocess.Popen] = None

    def start(self) -> None:
        # pcsc-lite reads the variable once per process: set it before any PC/SC call.
        os.environ["PCSCLITE_CSOCK_NAME"] = str(self.pcscd_socket)
        self._start_simulator()

    def command_environment(self) -> dict[str, str]:
        environment = dict(os.environ)
        preload = environment.get("LD_PRELOAD", "")
        environment.update(
            VHID_DIR=str(self.vhid_dir),
            LD_PRELOAD=f"{self.vhid_library} {preload}".strip(),
            PCSCLITE_CSOCK_NAME=str(self.pcscd_socket),
            SIMKEYS_CONTROL=str(self.control_path),
        )
        return environment

    def read_state(self) -> dict:
        with ControlClient(self.control_path, timeout=STOP_TIMEOUT) as client:
            return client.state()

    def stop(self) -> None:
        if self.simulator is not None:
            stop_process(self.simulator, STOP_TIMEOUT)
            self.simulator = None
        if self.control_path.is_socket():
            self.control_path.unlink()
        shutil.rmtree(self.work_dir, ignore_errors=True)

    def _start_simulator(self) -> None:
        environment = {name: value for name, value in os.environ.items() if name != "VHID_DIR"}
        preload = _preload_without(self.vhid_library, environment.pop("LD_PRELOAD", ""))
        if preload:
            environment["LD_PRELOAD"] = preload
        environment["PYTHONPATH"] = str(self.equipment_dir)
        log_path = self.work_dir / SIMULATOR_LOG
        described = {"VHID_DIR": str(self.vhid_dir), "PCSCLITE_CSOCK_NAME": str(self.pcscd_socket),
                     "SIMKEYS_CONTROL": str(self.control_path), "vhidLibrary": str(self.vhid_library),
                     "simulatorLog": str(log_path)}
        ready_read, ready_write = os.pipe()
        try:
            with open(log_path, "ab") as log:
                self.simulator = subprocess.Popen(
                    [sys.executable, "-m", "simkeys", "--keys", str(self.key_path.resolve()),
                     "--settings", str(self.settings_path), "--vhid-dir", str(self.vhid_dir),
                     "--control", str(self.control_path), "--pcscd-dir", str(self.pcscd_dir),
                     "--environment", json.dumps(described), "--ready-fd", str(ready_write)],
                    env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                    pass_fds=(ready_write,), start_new_session=True, preexec_fn=terminate_with_parent)
            os.close(ready_write)
            ready_write = -1
            report = self._read_report(ready_read)
        finally:
            os.close(ready_read)
            if ready_write >= 0:
                os.close(ready_write)
        if report.startswith(SIMULATOR_ERROR):
            raise RunnerError(report[len(SIMULATOR_ERROR):])
        if report != "ready":
            raise RunnerError(f"the simulator did not start: {report or 'it exited'}")

    @staticmethod
    def _read_report(fd: int) -> str:
        deadline = time.monotonic() + READY_TIMEOUT
        data = b""
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                return "no answer in time"
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace").strip()


class SignalPolicy:
    """The runner's signal dispositions through the three phases of a run."""

    TERMINATING = (signal.SIGTERM, signal.SIGHUP)
    INTERACTIVE = (signal.SIGINT, signal.SIGQUIT)

    def __init__(self) -> None:
        self._inherited_ignored = {number for number in self.TERMINATING + self.INTERACTIVE
                                   if signal.getsignal(number) == signal.SIG_IGN}
        self._child: Optional[subprocess.Popen] = None

    def while_setting_up(self) -> None:
        self._install(self.TERMINATING + self.INTERACTIVE, self._abort)

    def while_command_runs(self, child: subprocess.Popen) -> None:
        # Python handlers (unlike SIG_IGN) fall back to the default in the
        # command, so the command is interruptible while the runner is not.
        self._child = child
        self._install(self.INTERACTIVE, self._ignore)
        self._install(self.TERMINATING, self._forward)

    def while_cleaning_up(self) -> None:
        self._install(self.TERMINATING + self.INTERACTIVE, self._ignore)

    def _install(self, numbers: tuple[int, ...], handler: Callable[[int, Optional[FrameType]], None]) -> None:
        for number in numbers:
            if number not in self._inherited_ignored:
                signal.signal(number, handler)

    @staticmethod
    def _abort(number: int, frame: Optional[FrameType]) -> None:
        raise Interrupted(number)

    @staticmethod
    def _ignore(number: int, frame: Optional[FrameType]) -> None:
        pass

    def _forward(self, number: int, frame: Optional[FrameType]) -> None:
        if self._child is not None and self._child.poll() is None:
            self._child.send_signal(number)


def _exit_status(returncode: int) -> int:
    return 128 - returncode if returncode < 0 else returncode


def _own_user_namespace() -> Callable[[], None]:
    """For `preexec_fn`: what `unshare --user --map-root-user` does, before the command's exec.

    The child becomes root of a new user namespace owned by this user, whose
    root is this user outside. A non-dumpable process's /proc files belong to
    its namespace's root, and the namespace's owner may read them (without a
    namespace they would be the real root's). Where no user namespace can be
    made (root in a chroot), the child stays as it is: root reads /proc anyway.
    Done here rather than by exec'ing unshare, so that a command that cannot be
    run is still the runner's to report.
    """
    user, group = os.geteuid(), os.getegid()

    def enter() -> None:
        if ctypes.CDLL("libc.so.6", use_errno=True).unshare(CLONE_NEWUSER) != 0:
            return
        Path("/proc/self/setgroups").write_text("deny")
        Path("/proc/self/uid_map").write_text(f"0 {user} 1")
        Path("/proc/self/gid_map").write_text(f"0 {group} 1")

    return enter


def _run_command(command: list[str], environment: dict[str, str], signals: SignalPolicy) -> int:
    try:
        child = subprocess.Popen(command, env=environment, preexec_fn=_own_user_namespace())
    except FileNotFoundError:
        print(f"{PROGRAM}: {command[0]}: command not found", file=sys.stderr)
        return EXIT_NOT_FOUND
    except OSError as error:
        print(f"{PROGRAM}: {command[0]}: {error.strerror}", file=sys.stderr)
        return EXIT_NOT_EXECUTABLE
    signals.while_command_runs(child)
    return _exit_status(child.wait())


def _write_state(equipment: Equipment, path: Path) -> None:
    state = equipment.read_state()
    temporary = path.with_name(f".{path.name}.tmp")
    temporary.write_text(json.dumps(state, indent=2) + "\n")
    os.replace(temporary, path)


def main(argv: list[str], repo_root: Path) -> int:
    arguments, command = parse_arguments(argv)
    signals = SignalPolicy()
    signals.while_setting_up()
    equipment: Optional[Equipment] = None
    try:
        equipment = Equipment(repo_root, arguments.keys, arguments.control)
        equipment.start()
        status = _run_command(command, equipment.command_environment(), signals)
        signals.while_cleaning_up()
        if arguments.state_out is not None:
            try:
                _write_state(equipment, arguments.state_out)
            except (OSError, ValueError, RuntimeError) as error:
                print(f"{PROGRAM}: cannot write the state to {arguments.state_out}: {error}", file=sys.stderr)
                status = status or EXIT_EQUIPMENT_FAILURE
        return status
    except RunnerError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_EQUIPMENT_FAILURE
    except Interrupted as interruption:
        return 128 + interruption.signal_number
    finally:
        signals.while_cleaning_up()
        if equipment is not None:
            equipment.stop()
