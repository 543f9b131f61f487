"""The simulated keys of a key file, attached through the kernel of the virtual machine.

`KernelKeys` starts the simulator (no preload library: the programs under test
meet the kernel's hidraw nodes) and the bridge beside it
(tests/equipment/kernel_bridge), and returns once every plugged HID key has its
hidraw node and every USB smart-card reader its USB device, and udev is done
with them. Unplugging and plugging in again go through the simulator's control
interface and return once the kernel has followed: the node has gone, or a new
one has come. A reader is plugged in and pulled out through its description
file, and its token (a key of transport "ccid" whose slot is the reader's
number) taken out and put back through the simulator; what pcscd makes of
either is the PC/SC service's to tell (pcsc_service.py).
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Optional, Sequence

KERNEL_DIR = Path(__file__).resolve().parent
REPO_ROOT = KERNEL_DIR.parent.parent
EQUIPMENT_DIR = REPO_ROOT / "tests" / "equipment"
sys.path.insert(0, str(EQUIPMENT_DIR))

from simkeys.client import ControlClient  # noqa: E402
from simkeys.parent_death import stop_process, terminate_with_parent  # noqa: E402

# Generous: an emulated machine on two cores that other builds keep busy.
READY_TIMEOUT = 120.0
ATTACH_TIMEOUT = 120.0
STOP_TIMEOUT = 120.0
POLL_INTERVAL = 0.02


class KernelKeysError(RuntimeError):
    """The keys could not be attached, or did not follow in time; the message says why."""


class KernelKeys:
    """The keys of `key_file`; the one with serial number `usb_serial` becomes the USB gadget.
    `readers` describe the USB smart-card readers (kernel_bridge/ccid_descriptors.py), reader N
    the N-th; each is plugged in from the start."""

    def __init__(self, key_file: Path, work_dir: Path, build_dir: Path, usb_serial: Optional[int] = None,
                 readers: Sequence[dict] = ()) -> None:
        self.key_file = key_file
        self.work_dir = work_dir
        self.vhid_dir = work_dir / "vhid"
        self.attached_dir = work_dir / "attached"
        self.readers_dir = work_dir / "readers"
        self.card_dir = work_dir / "cards"
        self.control_path = work_dir / "control.sock"
        self._build_dir = build_dir
        self._usb_serial = usb_serial
        self._readers = list(readers)
        self._simulator: Optional[subprocess.Popen] = None
        self._bridge: Optional[subprocess.Popen] = None
        self._control: Optional[ControlClient] = None

    # --- the run -------------------------------------------------------------------------

    def start(self) -> "KernelKeys":
        for directory in (self.vhid_dir, self.attached_dir, self.readers_dir, self.card_dir):
            directory.mkdir()
        for number in range(len(self._readers)):
            self._write_reader(number)
        # The bridge starts beside the simulator (starting Python is slow on an emulated machine):
        # it learns the USB key's node from the key file, where HID keys take hidraw0, 1, ... in order.
        usb_node = self._usb_node_name()
        bridge_arguments = ["--vhid-dir", str(self.vhid_dir), "--attached-dir", str(self.attached_dir),
                            "--readers-dir", str(self.readers_dir), "--card-dir", str(self.card_dir)]
        if usb_node is not None:
            bridge_arguments += ["--usb", usb_node]
        self._bridge = self._spawn("kernel_bridge", bridge_arguments, self.work_dir / "bridge.log")
        self._start_simulator()
        self._control = ControlClient(self.control_path)
        if usb_node is not None and Path(self._hid_key(self.key_id(self._usb_serial))["node"]).name != usb_node:
            raise KernelKeysError(f"the simulator did not give the USB key node {usb_node}")
        for key in self.control.list():
            if key["transport"] == "hid" and key["plugged"]:
                self._wait_attached(key["id"])
        for number in range(len(self._readers)):
            self._wait_reader_plugged(number)
        return self

    def stop(self) -> None:
        """Detaches every key (the bridge ends once the kernel's nodes have gone), then stops the simulator."""
        if self._control is not None:
            self._control.close()
            self._control = None
        for process in (self._bridge, self._simulator):
            if process is not None:
                stop_process(process, STOP_TIMEOUT)
        self._bridge = self._simulator = None

    def logs(self) -> str:
        """The simulator's and the bridge's logs, for a failure's report."""
        texts = []
        for name in ("simulator.log", "bridge.log"):
            path = self.work_dir / name
            if path.exists():
                texts.append(f"--- {name}\n{path.read_text(errors='replace')}")
        return "\n".join(texts)

    # --- the keys ------------------------------------------------------------------------

    @property
    def control(self) -> ControlClient:
        """The simulator's control interface (state, stats, set)."""
        if self._control is None:
            raise KernelKeysError("the keys are not running")
        return self._control

    def key_id(self, serial: int) -> int:
        return next(key["id"] for key in self.control.list() if key["serial"] == serial)

    def attachment(self, key_id: int) -> dict:
        """How the key is attached: {"hidraw": "hidrawN", "attachment": "usb" or "uhid", "inode": ...}."""
        announced = self._announced(Path(self._hid_key(key_id)["node"]).name)
        if announced is None:
            raise KernelKeysError(f"key {key_id} is not attached")
        return announced

    def hidraw_path(self, key_id: int) -> str:
        return f"/dev/{self.attachment(key_id)['hidraw']}"

    def unplug(self, key_id: int) -> None:
        """Pulls the key out; returns once its hidraw node has gone and udev is done with it."""
        node = Path(self._hid_key(key_id)["node"]).name
        self.control.unplug(key_id)
        self._wait(lambda: self._announced(node) is None, f"key {key_id}'s hidraw node is still there")

    def replug(self, key_id: int) -> None:
        """Plugs the key in (again); returns once its new hidraw node is there and udev is done with it."""
        self.control.replug(key_id)
        self._wait_attached(key_id)

    # --- the USB smart-card readers ---------------------------------------------------------

    def pull_reader(self, number: int) -> None:
        """Pulls the reader out; returns once its USB device has gone and udev is done with it."""
        (self.readers_dir / f"reader{number}.json").unlink()
        self._wait(lambda: self._reader_announced(number) is None, f"reader {number} is still plugged in")

    def wait_reader_idle(self, number: int) -> None:
        """Waits until the host leaves the reader alone: pcscd has powered its card down (5 s after
        its last client) and waits for the slot's next change."""
        self._wait(lambda: (self._reader_announced(number) or {}).get("idle") is True,
                   f"reader {number} is still in use")

    def plug_reader(self, number: int) -> None:
        """Plugs the reader in (again); returns once its USB device is there and udev is done with it."""
        self._write_reader(number)
        self._wait_reader_plugged(number)

    # --- internals -----------------------------------------------------------------------

    def _usb_node_name(self) -> Optional[str]:
        if self._usb_serial is None:
            return None
        hid_keys = [key for key in json.loads(self.key_file.read_text())["keys"]
                    if key.get("transport", "hid") == "hid"]
        index = next((index for index, key in enumerate(hid_keys) if key.get("serial") == self._usb_serial), None)
        if index is None:
            raise KernelKeysError(f"{self.key_file} has no HID key with serial number {self._usb_serial}")
        return f"hidraw{index}"

    def _write_reader(self, number: int) -> None:
        """A reader's description, which plugs it in: written whole (a new inode at every plug)."""
        description = self.readers_dir / f"reader{number}.json"
        temporary = description.with_name(f".{description.name}.tmp")
        temporary.write_text(json.dumps(self._readers[number]) + "\n")
        os.replace(temporary, description)

    def _reader_announced(self, number: int) -> Optional[dict]:
        error = self.attached_dir / f"reader{number}.error"
        if error.exists():
            raise KernelKeysError(f"reader {number} could not be plugged in: {error.read_text().strip()}\n"
                                  f"{self.logs()}")
        try:
            return json.loads((self.attached_dir / f"reader{number}").read_text())
        except (FileNotFoundError, json.JSONDecodeError):   # not there, or being replaced
            return None

    def _wait_reader_plugged(self, number: int) -> None:
        description = self.readers_dir / f"reader{number}.json"

        def plugged() -> bool:
            announced = self._reader_announced(number)
            return announced is not None and announced["inode"] == description.stat().st_ino
        self._wait(plugged, f"reader {number} is not plugged in")

    def _hid_key(self, key_id: int) -> dict:
        key = next((key for key in self.control.list() if key["id"] == key_id), None)
        if key is None or key["transport"] != "hid":
            raise KernelKeysError(f"no HID key with id {key_id}")
        return key

    def _announced(self, node: str) -> Optional[dict]:
        error = self.attached_dir / f"{node}.error"
        if error.exists():
            raise KernelKeysError(f"{node} could not be attached: {error.read_text().strip()}\n{self.logs()}")
        try:
            return json.loads((self.attached_dir / node).read_text())
        except (FileNotFoundError, json.JSONDecodeError):   # not there, or being replaced
            return None

    def _wait_attached(self, key_id: int) -> None:
        node = Path(self._hid_key(key_id)["node"])

        def attached() -> bool:
            announced = self._announced(node.name)
            try:
                return announced is not None and announced["inode"] == node.stat().st_ino
            except FileNotFoundError:
                return False
        self._wait(attached, f"key {key_id} ({node.name}) is not attached")

    def _wait(self, condition: Callable[[], bool], failure: str) -> None:
        deadline = time.monotonic() + ATTACH_TIMEOUT
        while not condition():
            if time.monotonic() > deadline:
                raise KernelKeysError(f"{failure} after {ATTACH_TIMEOUT} s\n{self.logs()}")
            for process in (self._simulator, self._bridge):
                if process is not None and process.poll() is not None:
                    raise KernelKeysError(f"{failure}: {process.args[2]} ended\n{self.logs()}")
            time.sleep(POLL_INTERVAL)

    def _start_simulator(self) -> None:
        ready_read, ready_write = os.pipe()
        try:
            self._simulator = self._spawn(
                "simkeys", ["--keys", str(self.key_file), "--settings",
                            str(self._build_dir / "equipment" / "build-settings.json"),
                            "--vhid-dir", str(self.vhid_dir), "--control", str(self.control_path),
                            "--card-dir", str(self.card_dir),
                            "--pcscd-dir", str(self.work_dir / "pcsc"), "--ready-fd", str(ready_write)],
                self.work_dir / "simulator.log", pass_fds=(ready_write,))
            os.close(ready_write)
            ready_write = -1
            report = b""
            deadline = time.monotonic() + READY_TIMEOUT
            while not report.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([ready_read], [], [], remaining)[0]:
                    break
                chunk = os.read(ready_read, 4096)
                if not chunk:
                    break
                report += chunk
        finally:
            os.close(ready_read)
            if ready_write >= 0:
                os.close(ready_write)
        if report.strip() != b"ready":
            answer = report.decode(errors="replace").strip() or "no answer"
            raise KernelKeysError(f"the simulator did not start: {answer}\n{self.logs()}")

    def _spawn(self, module: str, arguments: list[str], log: Path,
               pass_fds: tuple[int, ...] = ()) -> subprocess.Popen:
        with open(log, "ab") as output:
            return subprocess.Popen(
                [sys.executable, "-m", module, *arguments],
                env={**os.environ, "PYTHONPATH": str(EQUIPMENT_DIR)}, stdin=subprocess.DEVNULL,
                stdout=output, stderr=output, pass_fds=pass_fds, start_new_session=True,
                preexec_fn=terminate_with_parent)
