"""CTAPHID framing: 64-byte frames, messages split into them and put together again."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from enum import IntEnum

FRAME_SIZE = 64
INIT_DATA = FRAME_SIZE - 7
CONT_DATA = FRAME_SIZE - 5
MAX_MESSAGE = INIT_DATA + 128 * CONT_DATA
BROADCAST_CID = 0xFFFFFFFF
PROTOCOL_VERSION = 2
INIT_NONCE_LENGTH = 8


class Command(IntEnum):
    PING = 0x01
    MSG = 0x03
    LOCK = 0x04
    INIT = 0x06
    WINK = 0x08
    CBOR = 0x10
    CANCEL = 0x11
    KEEPALIVE = 0x3B
    ERROR = 0x3F
    VENDOR = 0x41


class HidError(IntEnum):
    INVALID_CMD = 0x01
    INVALID_PAR = 0x02
    INVALID_LEN = 0x03
    INVALID_SEQ = 0x04
    MSG_TIMEOUT = 0x05
    CHANNEL_BUSY = 0x06
    INVALID_CHANNEL = 0x0B
    OTHER = 0x7F


class Capability(IntEnum):
    WINK = 0x01
    CBOR = 0x04
    NMSG = 0x08


class KeepaliveStatus(IntEnum):
    PROCESSING = 1
    UPNEEDED = 2


def command_label(command: int) -> str:
    try:
        return Command(command).name
    except ValueError:
        return f"0x{command:02x}"


@dataclass(frozen=True)
class Frame:
    cid: int
    is_init: bool
    command: int      # init frames: the command without the high bit
    sequence: int     # continuation frames
    length: int       # init frames: bcnt
    data: bytes       # the frame's payload bytes (with padding)

    @classmethod
    def parse(cls, raw: bytes) -> "Frame":
        raw = raw[:FRAME_SIZE].ljust(FRAME_SIZE, b"\0")
        cid = int.from_bytes(raw[0:4], "big")
        if raw[4] & 0x80:
            return cls(cid, True, raw[4] & 0x7F, 0, int.from_bytes(raw[5:7], "big"), raw[7:])
        return cls(cid, False, 0, raw[4], 0, raw[5:])


def init_frame(cid: int, command: int, length: int, data: bytes) -> bytes:
    return struct.pack(">IBH", cid, 0x80 | command, length) + data[:INIT_DATA].ljust(INIT_DATA, b"\0")


def continuation_frame(cid: int, sequence: int, data: bytes) -> bytes:
    return struct.pack(">IB", cid, sequence & 0x7F) + data[:CONT_DATA].ljust(CONT_DATA, b"\0")


def split_message(cid: int, command: int, payload: bytes) -> list[bytes]:
    """The frames of one message."""
    frames = [init_frame(cid, command, len(payload), payload[:INIT_DATA])]
    offset, sequence = INIT_DATA, 0
    while offset < len(payload):
        frames.append(continuation_frame(cid, sequence, payload[offset:offset + CONT_DATA]))
        offset += CONT_DATA
        sequence += 1
    return frames


def error_frame(cid: int, code: int) -> bytes:
    return init_frame(cid, Command.ERROR, 1, bytes([code]))


def keepalive_frame(cid: int, status: KeepaliveStatus = KeepaliveStatus.PROCESSING) -> bytes:
    return init_frame(cid, Command.KEEPALIVE, 1, bytes([status]))


@dataclass
class PartialMessage:
    """A message whose init frame has come and whose continuation frames are awaited."""

    cid: int
    command: int
    length: int
    data: bytearray = field(default_factory=bytearray)
    next_sequence: int = 0

    @classmethod
    def start(cls, frame: Frame) -> "PartialMessage":
        message = cls(frame.cid, frame.command, frame.length)
        message.data += frame.data[:min(frame.length, INIT_DATA)]
        return message

    @property
    def complete(self) -> bool:
        return len(self.data) >= self.length

    def add(self, frame: Frame) -> bool:
        """Appends a continuation frame; False when its sequence number is wrong."""
        if frame.sequence != self.next_sequence:
            return False
        self.next_sequence += 1
        self.data += frame.data[:self.length - len(self.data)]
        return True
