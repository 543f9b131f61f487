"""A key attached through /dev/uhid: a HID device on bus USB with no USB device above it.

The kernel's UHID_OUTPUT events carry what a program wrote to the hidraw node,
report ID first (65 bytes): they go to the key as they are. The key's 64-byte
input reports go to the kernel as UHID_INPUT2, which hidraw hands to every open
file of the node. Requests for feature reports (none of a FIDO key's) are
refused at once rather than left to the kernel's time-out. Closing /dev/uhid
destroys the device: the node goes as when a key is pulled out.
"""

from __future__ import annotations

import asyncio
import errno
import os
import socket
import struct
from typing import Optional

from .kernel_hidraw import wait_for_hidraw, wait_until_gone
from .key_socket import relay
from .node_info import NodeInfo
from .report_descriptor import FIDO_REPORT_DESCRIPTOR

UHID_PATH = "/dev/uhid"
# enum uhid_event_type (linux/uhid.h)
UHID_DESTROY = 1
UHID_START = 2
UHID_STOP = 3
UHID_OPEN = 4
UHID_CLOSE = 5
UHID_OUTPUT = 6
UHID_GET_REPORT = 9
UHID_GET_REPORT_REPLY = 10
UHID_CREATE2 = 11
UHID_INPUT2 = 12
UHID_SET_REPORT = 13
UHID_SET_REPORT_REPLY = 14
UHID_DATA_MAX = 4096
EVENT_SIZE = 4 + 128 + 64 + 64 + 2 + 2 + 4 * 4 + UHID_DATA_MAX   # struct uhid_event: its largest member
BUS_USB = 0x03
HID_NAME_SIZE = 128       # the kernel keeps 127 bytes and a zero
HID_STRING_SIZE = 64      # phys and uniq likewise


def _c_string(text: bytes, size: int) -> bytes:
    return text.split(b"\0", 1)[0][:size - 1]


class UhidDevice:
    """One key as a uhid device; `phys` tells its HID device apart from the others."""

    def __init__(self, info: NodeInfo, phys: str) -> None:
        self._info = info
        self._phys = phys
        self._fd: Optional[int] = None
        self.hidraw: Optional[str] = None

    async def attach(self) -> str:
        """Creates the device; returns its hidraw node's name once udev is done with it."""
        self._fd = os.open(UHID_PATH, os.O_RDWR | os.O_CLOEXEC | os.O_NONBLOCK)
        info = self._info
        request = struct.pack("<I128s64s64sHHIIII", UHID_CREATE2, _c_string(info.hid_name, HID_NAME_SIZE),
                              self._phys.encode(), _c_string(info.serial, HID_STRING_SIZE),
                              len(FIDO_REPORT_DESCRIPTOR), BUS_USB, info.vendor_id, info.product_id, 0, 0)
        os.write(self._fd, request + FIDO_REPORT_DESCRIPTOR)
        self.hidraw = await wait_for_hidraw(lambda properties: properties.get("HID_PHYS") == self._phys)
        return self.hidraw

    async def relay(self, key: socket.socket) -> None:
        """Carries reports both ways until the key closes its end (it was unplugged)."""
        assert self._fd is not None
        await relay(key, self._fd, self._on_kernel_event, self._send_input_report)

    async def detach(self) -> None:
        """Destroys the device; returns once its node has gone and udev is done with the removal."""
        if self._fd is None:
            return
        fd, self._fd = self._fd, None
        try:
            os.write(fd, struct.pack("<I", UHID_DESTROY))
        finally:
            os.close(fd)
        if self.hidraw is not None:
            await wait_until_gone(self.hidraw)

    def _on_kernel_event(self, to_key: asyncio.Queue[bytes]) -> None:
        assert self._fd is not None
        try:
            event = os.read(self._fd, EVENT_SIZE)
        except BlockingIOError:
            return
        kind, = struct.unpack_from("<I", event)
        body = event[4:]
        if kind == UHID_OUTPUT:
            size, = struct.unpack_from("<H", body, UHID_DATA_MAX)
            to_key.put_nowait(body[:size])
        elif kind == UHID_GET_REPORT:
            request_id, = struct.unpack_from("<I", body)
            self._write(struct.pack("<IIHH", UHID_GET_REPORT_REPLY, request_id, errno.EIO, 0))
        elif kind == UHID_SET_REPORT:
            request_id, = struct.unpack_from("<I", body)
            self._write(struct.pack("<IIH", UHID_SET_REPORT_REPLY, request_id, errno.EIO))
        # UHID_START, STOP, OPEN and CLOSE need nothing of the key.

    async def _send_input_report(self, report: bytes) -> None:
        self._write(struct.pack("<IH", UHID_INPUT2, len(report)) + report)

    def _write(self, event: bytes) -> None:
        assert self._fd is not None
        try:
            os.write(self._fd, event)
        except OSError:
            pass   # a report for a device the kernel is taking down
