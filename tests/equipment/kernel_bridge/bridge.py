"""Follows the simulated keys' nodes and keeps each plugged key attached to the kernel.

A node that appears (a key plugged in) is connected and its key attached, to
the USB gadget when it is the node named for it and to /dev/uhid otherwise; a
key whose node closes the connection (the key was unplugged) is detached: its
hidraw node goes, and comes back when the key is plugged in again.

Each key attached is announced by a file `<attached_dir>/<node>` holding
{"hidraw": "hidrawN", "attachment": "usb" or "uhid", "inode": N}: written once
udev is done with the new hidraw node, removed once the node has gone and udev
is done with that. The inode is the simulator's node's, which is new at every
plug: a replugged key is attached again once the file names the new inode. A
key that could not be attached gets `<node>.error` with the reason instead
(and is tried again when it is plugged in again).
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional, Union

from .kernel_hidraw import KernelTimeout
from .key_socket import connect_key
from .node_info import NodeInfo, NodeInfoError
from .uhid_device import UhidDevice
from .usb_gadget import UsbGadget

SCAN_INTERVAL = 0.02   # seconds between looks at the nodes' directory
Attachment = Union[UhidDevice, UsbGadget]


def log(message: str) -> None:
    print(f"{time.monotonic():.3f} kernel-bridge: {message}", file=sys.stderr, flush=True)


def write_atomically(path: Path, text: str) -> None:
    temporary = path.with_name(f".{path.name}.tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


async def scan_until_stopped(stop: asyncio.Event, scan: Callable[[], None], tasks: dict[Any, asyncio.Task],
                             interval: float = SCAN_INTERVAL) -> None:
    """Calls `scan` every `interval` seconds until `stop` is set; then cancels the tasks it started
    (the values of `tasks`) and waits for them to end."""
    try:
        while not stop.is_set():
            scan()
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(stop.wait(), interval)
    finally:
        started = list(tasks.values())
        for task in started:
            task.cancel()
        await asyncio.gather(*started, return_exceptions=True)


class Bridge:
    def __init__(self, vhid_dir: Path, attached_dir: Path, usb_node: Optional[str]) -> None:
        self._vhid_dir = vhid_dir
        self._attached_dir = attached_dir
        self._usb_node = usb_node
        self._keys: dict[str, asyncio.Task] = {}
        self._failed: dict[str, int] = {}   # node name -> inode of the node that could not be attached

    async def run(self, stop: asyncio.Event) -> None:
        await scan_until_stopped(stop, self._scan, self._keys)

    def _scan(self) -> None:
        for node in sorted(self._vhid_dir.glob("hidraw*")):
            if node.name in self._keys or node.suffix == ".info":
                continue
            try:
                inode = node.stat().st_ino
            except OSError:
                continue   # gone meanwhile
            if self._failed.get(node.name) == inode:
                continue
            task = asyncio.create_task(self._attach(node, inode))
            self._keys[node.name] = task
            task.add_done_callback(lambda _, name=node.name: self._keys.pop(name, None))

    async def _attach(self, node: Path, inode: int) -> None:
        try:
            key = await connect_key(node)
        except OSError:
            return   # not listening yet, or going: the next scan looks again
        try:
            attachment: Attachment
            info = NodeInfo.read(node.with_name(node.name + ".info"))
            kind = "usb" if node.name == self._usb_node else "uhid"
            attachment = UsbGadget(info) if kind == "usb" else UhidDevice(info, f"simkeys/{node.name}")
            try:
                hidraw = await attachment.attach()
                self._failed.pop(node.name, None)
                (self._attached_dir / f"{node.name}.error").unlink(missing_ok=True)
                log(f"{node.name} attached as {hidraw} ({kind})")
                write_atomically(self._attached_dir / node.name,
                                  json.dumps({"hidraw": hidraw, "attachment": kind, "inode": inode}) + "\n")
                await attachment.relay(key)
            finally:
                try:
                    await attachment.detach()
                finally:
                    (self._attached_dir / node.name).unlink(missing_ok=True)
                log(f"{node.name} detached")
        except (OSError, NodeInfoError, KernelTimeout) as error:
            log(f"{node.name} cannot be attached: {error}")
            self._failed[node.name] = inode
            write_atomically(self._attached_dir / f"{node.name}.error", f"{error}\n")
        finally:
            key.close()
