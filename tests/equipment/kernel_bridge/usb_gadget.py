"""A key attached as a real USB device: a HID gadget (configfs, usb_f_hid) on dummy_hcd.

The gadget carries the key's vendor and product ids and its USB strings, and
the FIDO report descriptor; the kernel's dummy host controller enumerates it,
usbhid drives it, and the hidraw node gets a USB device above it as on a
user's machine (so libfido2 reads the manufacturer and product strings from
sysfs). /dev/hidgN carries the reports: what a program writes to the hidraw
node arrives there without the report ID (64 bytes) and goes to the key with
report ID 0 in front (65 bytes, as the key takes it); the key's input reports go
into the gadget's IN endpoint, which the host polls while the node is open.
Unbinding the controller is pulling the key out.

dummy_hcd has one controller: one key at a time can be attached this way.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import socket
from pathlib import Path
from typing import Optional

from .kernel_hidraw import ATTACH_TIMEOUT, POLL_INTERVAL, KernelTimeout, wait_for_hidraw, wait_until_gone
from .key_socket import relay
from .node_info import NodeInfo
from .report_descriptor import FIDO_REPORT_DESCRIPTOR, REPORT_SIZE

GADGETS = Path("/sys/kernel/config/usb_gadget")
CONTROLLERS = Path("/sys/class/udc")
GADGET_NAME = "plovrin-key"
FUNCTION = "hid.fido"
CONFIGURATION = "c.1"
ENGLISH = "0x409"
DUMMY_HCD_PHYS = "usb-dummy_hcd"     # how usbhid's HID_PHYS begins for a device on dummy_hcd


def _write(path: Path, value: bytes) -> None:
    with open(path, "wb", buffering=0) as attribute:
        attribute.write(value)


def remove_gadget() -> None:
    """Takes down the gadget of this module, whatever state an earlier bridge left it in."""
    gadget = GADGETS / GADGET_NAME
    if not gadget.exists():
        return
    with contextlib.suppress(OSError):
        if (gadget / "UDC").read_text().strip():
            _write(gadget / "UDC", b"\n")
    link = gadget / "configs" / CONFIGURATION / FUNCTION
    if link.is_symlink():
        link.unlink()
    for directory in (gadget / "configs" / CONFIGURATION / "strings" / ENGLISH,
                      gadget / "configs" / CONFIGURATION, gadget / "functions" / FUNCTION,
                      gadget / "strings" / ENGLISH, gadget):
        if directory.exists():
            directory.rmdir()


class UsbGadget:
    """One key as a USB HID gadget on the dummy controller."""

    def __init__(self, info: NodeInfo) -> None:
        self._info = info
        self._hidg: Optional[int] = None
        self.hidraw: Optional[str] = None

    async def attach(self) -> str:
        """Plugs the gadget in; returns its hidraw node's name once udev is done with it."""
        controllers = sorted(entry.name for entry in CONTROLLERS.iterdir()) if CONTROLLERS.exists() else []
        if not controllers:
            raise KernelTimeout("no USB device controller (is dummy_hcd loaded?)")
        remove_gadget()
        self._configure()
        _write(GADGETS / GADGET_NAME / "UDC", controllers[0].encode())
        self._hidg = os.open(await self._hidg_node(), os.O_RDWR | os.O_CLOEXEC | os.O_NONBLOCK)
        info = self._info
        hid_id = f"0003:{info.vendor_id:08X}:{info.product_id:08X}"
        self.hidraw = await wait_for_hidraw(
            lambda properties: properties.get("HID_ID") == hid_id
            and properties.get("HID_PHYS", "").startswith(DUMMY_HCD_PHYS))
        return self.hidraw

    async def relay(self, key: socket.socket) -> None:
        """Carries reports both ways until the key closes its end (it was unplugged)."""
        assert self._hidg is not None
        await relay(key, self._hidg, self._on_output_report, self._send_input_report)

    async def detach(self) -> None:
        """Unplugs the gadget and takes it down; returns once udev is done with the removal."""
        if self._hidg is not None:
            os.close(self._hidg)
            self._hidg = None
        gadget = GADGETS / GADGET_NAME
        if (gadget / "UDC").exists() and (gadget / "UDC").read_text().strip():
            _write(gadget / "UDC", b"\n")
        if self.hidraw is not None:
            await wait_until_gone(self.hidraw)
        remove_gadget()

    def _configure(self) -> None:
        info = self._info
        gadget = GADGETS / GADGET_NAME
        gadget.mkdir()
        _write(gadget / "idVendor", f"0x{info.vendor_id:04x}".encode())
        _write(gadget / "idProduct", f"0x{info.product_id:04x}".encode())
        _write(gadget / "bcdUSB", b"0x0200")
        strings = gadget / "strings" / ENGLISH
        strings.mkdir(parents=True)
        # The kernel ends a USB string at a zero byte; an empty one stays unset.
        for name, value in (("manufacturer", info.manufacturer), ("product", info.product),
                            ("serialnumber", info.serial)):
            value = value.split(b"\0", 1)[0]
            if value:
                _write(strings / name, value)
        function = gadget / "functions" / FUNCTION
        function.mkdir(parents=True)
        _write(function / "protocol", b"0")
        _write(function / "subclass", b"0")
        _write(function / "report_length", str(REPORT_SIZE).encode())
        _write(function / "report_desc", FIDO_REPORT_DESCRIPTOR)
        configuration = gadget / "configs" / CONFIGURATION
        (configuration / "strings" / ENGLISH).mkdir(parents=True)
        _write(configuration / "strings" / ENGLISH / "configuration", b"FIDO")
        _write(configuration / "MaxPower", b"100")
        (configuration / FUNCTION).symlink_to(function)

    async def _hidg_node(self) -> str:
        """The /dev/hidgN of the function (the kernel makes it when the gadget is bound)."""
        wanted = (GADGETS / GADGET_NAME / "functions" / FUNCTION / "dev").read_text().strip()
        major, minor = (int(part) for part in wanted.split(":"))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + ATTACH_TIMEOUT
        while loop.time() < deadline:
            for node in Path("/dev").glob("hidg*"):
                with contextlib.suppress(OSError):
                    device = node.stat().st_rdev
                    if (os.major(device), os.minor(device)) == (major, minor):
                        return str(node)
            await asyncio.sleep(POLL_INTERVAL)
        raise KernelTimeout(f"no /dev/hidg node {wanted} within {ATTACH_TIMEOUT} s")

    def _on_output_report(self, to_key: asyncio.Queue[bytes]) -> None:
        assert self._hidg is not None
        try:
            report = os.read(self._hidg, REPORT_SIZE)
        except BlockingIOError:
            return
        except OSError:
            return   # the host went away; the key's end tells the relay when to stop
        to_key.put_nowait(b"\0" + report)

    async def _send_input_report(self, report: bytes) -> None:
        """Queues a report on the IN endpoint, waiting while the one before is still there
        (the host collects them only while a program has the node open)."""
        assert self._hidg is not None
        loop = asyncio.get_running_loop()
        while True:
            try:
                os.write(self._hidg, report)
                return
            except BlockingIOError:
                pass
            except OSError:
                return   # the host is not there (it was unplugged): the report is lost, as on a bus
            writable = loop.create_future()
            loop.add_writer(self._hidg, lambda: writable.done() or writable.set_result(None))
            try:
                await writable
            finally:
                loop.remove_writer(self._hidg)
