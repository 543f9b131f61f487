"""The host side of the virtual hidraw bus, for tests: raw CTAPHID frames, and
python-fido2's CtapHidDevice over a node (without the preload library).

Written apart from the simulator's own framing code, so that a mistake there
is not mirrored here.
"""

from __future__ import annotations

import inspect
import os
import select
import socket
import struct
import time
from dataclasses import dataclass
from typing import Optional

from fido2.hid import CtapHidDevice
from fido2.hid.base import CtapHidConnection, HidDescriptor

BROADCAST = 0xFFFFFFFF
REPORT_SIZE = 64
CMD_PING, CMD_MSG, CMD_INIT, CMD_CBOR, CMD_CANCEL = 0x01, 0x03, 0x06, 0x10, 0x11
CMD_KEEPALIVE, CMD_ERROR, CMD_VENDOR = 0x3B, 0x3F, 0x41


class NodeConnection(CtapHidConnection):
    """python-fido2's view of a hidraw node: 64-byte reports without the report ID."""

    def __init__(self, path: str, timeout: float = 5.0) -> None:
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._socket.settimeout(timeout)
        self._socket.connect(path)

    def write_packet(self, packet: bytes) -> None:
        self._socket.send(b"\0" + packet)

    def read_packet(self) -> bytes:
        return self._socket.recv(REPORT_SIZE)

    def close(self) -> None:
        self._socket.close()


def open_fido2_device(path: str, timeout: float = 5.0) -> CtapHidDevice:
    """The key at `path`; a report that does not come within `timeout` seconds raises socket.timeout."""
    fields = {"path": path, "vid": 0, "pid": 0, "report_size_in": REPORT_SIZE, "report_size_out": REPORT_SIZE}
    # python-fido2 1.2 has two fields more than 0.9, without defaults.
    if "product_name" in inspect.signature(HidDescriptor).parameters:
        fields.update(product_name=None, serial_number=None)
    return CtapHidDevice(HidDescriptor(**fields), NodeConnection(path, timeout))


@dataclass(frozen=True)
class Received:
    """One input report as the host sees it."""

    raw: bytes

    @property
    def cid(self) -> int:
        return struct.unpack(">I", self.raw[:4])[0]

    @property
    def is_init(self) -> bool:
        return bool(self.raw[4] & 0x80)

    @property
    def command(self) -> int:
        return self.raw[4] & 0x7F

    @property
    def sequence(self) -> int:
        return self.raw[4]

    @property
    def length(self) -> int:
        return struct.unpack(">H", self.raw[5:7])[0]

    @property
    def payload(self) -> bytes:
        return self.raw[7:] if self.is_init else self.raw[5:]


class RawHidHost:
    def __init__(self, path: str) -> None:
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self._socket.connect(path)

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> "RawHidHost":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def send_frame(self, frame: bytes) -> None:
        assert len(frame) <= REPORT_SIZE
        self._socket.send(b"\0" + frame.ljust(REPORT_SIZE, b"\0"))

    def send_message(self, cid: int, command: int, payload: bytes) -> None:
        self.send_frame(struct.pack(">IBH", cid, 0x80 | command, len(payload)) + payload[:57])
        rest, sequence = payload[57:], 0
        while rest:
            self.send_frame(struct.pack(">IB", cid, sequence) + rest[:59])
            rest, sequence = rest[59:], sequence + 1

    def receive(self, timeout: float = 2.0) -> Optional[Received]:
        self._socket.settimeout(timeout)
        try:
            data = self._socket.recv(1024)
        except socket.timeout:
            return None
        assert len(data) == REPORT_SIZE, f"an input report has {len(data)} bytes"
        return Received(data)

    def poll_events(self) -> int:
        """What poll(2) reports on the connection now (POLLIN, POLLHUP, ...), as hidapi and libfido2 see it."""
        poller = select.poll()
        poller.register(self._socket, select.POLLIN)
        return sum(events for _, events in poller.poll(0))

    def closed_by_key(self, timeout: float = 5.0) -> bool:
        """True when the key closes the connection before it sends another frame."""
        self._socket.settimeout(timeout)
        try:
            return self._socket.recv(1024) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def read_until_closed(self, timeout: float = 5.0) -> Optional[list[Received]]:
        """Every frame until the key closes the connection; None when it is still open after `timeout` s."""
        frames: list[Received] = []
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            self._socket.settimeout(left)
            try:
                data = self._socket.recv(1024)
            except ConnectionResetError:
                return frames
            except socket.timeout:
                return None
            if not data:
                return frames
            frames.append(Received(data))
        return None

    def receive_all(self, timeout: float = 0.3) -> list[Received]:
        frames = []
        while (frame := self.receive(timeout)) is not None:
            frames.append(frame)
        return frames

    def init(self, cid: int = BROADCAST) -> int:
        """Allocates a channel; returns its id."""
        nonce = os.urandom(8)
        self.send_message(cid, CMD_INIT, nonce)
        while True:
            frame = self.receive()
            assert frame is not None, "no answer to INIT"
            if frame.command == CMD_INIT and frame.payload[:8] == nonce:
                return struct.unpack(">I", frame.payload[8:12])[0]

    def read_message(self, cid: int, timeout: float = 2.0) -> tuple[int, bytes]:
        """The next message on `cid` (command, payload), skipping keep-alives and other channels."""
        while True:
            first = self.receive(timeout)
            assert first is not None, "no answer"
            if first.cid == cid and first.is_init and first.command != CMD_KEEPALIVE:
                break
        data, sequence = first.payload[:first.length], 0
        while len(data) < first.length:
            frame = self.receive(timeout)
            assert frame is not None, "message cut short"
            if frame.cid != cid:
                continue
            assert frame.sequence == sequence, "continuation out of sequence"
            data += frame.payload[:first.length - len(data)]
            sequence += 1
        return first.command, data

    def transact(self, cid: int, command: int, payload: bytes) -> tuple[int, bytes]:
        self.send_message(cid, command, payload)
        return self.read_message(cid)
