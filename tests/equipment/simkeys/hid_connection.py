"""One client's CTAPHID conversation with a key over the virtual hidraw bus.

Each `open` of the node is a SOCK_SEQPACKET connection: output reports come in
as 65-byte messages (report ID 0, then the frame), input reports go out as
64-byte messages. Requests are put together from their frames, answered on the
channel they came on, and one transaction runs at a time; while it runs the
connection keeps reading, so that CANCEL and CHANNEL_BUSY work as on a key.
A key that is leaving the bus takes the frames in and answers none.

A key with the fault frameFlood answers an INIT (from the N-th since it was
plugged in) with nothing but a flood of other frames, at the rate of a
full-speed USB interrupt endpoint (one report a millisecond), until the host
sends its next frame on that connection or closes it; that frame is then
served as usual.
"""

from __future__ import annotations

import asyncio
import fcntl
import socket
import struct
import termios
from dataclasses import dataclass, field
from typing import Optional

from .ctap_status import CtapError, CtapStatus
from .ctaphid import (BROADCAST_CID, FRAME_SIZE, INIT_NONCE_LENGTH, MAX_MESSAGE, PROTOCOL_VERSION,
                      Capability, Command, Frame, HidError, PartialMessage, command_label, error_frame,
                      keepalive_frame, split_message)
from .simulated_key import KeyLeavingError, SimulatedKey
from .u2f import respond_u2f

MESSAGE_TIMEOUT = 0.5       # seconds between the frames of one request
KEEPALIVE_INTERVAL = 0.1    # seconds, as real keys do
RECEIVE_SIZE = 256
FOREIGN_CID_MASK = 0x00FF00FF
# The wrong-nonce INIT answer names this flip of the real channel id: one never
# handed out (ids count up from 1), so a host that took that answer is refused.
WRONG_ANSWER_CID_FLIP = 0x80000000
# A flood goes out in bursts: FLOOD_BURST frames every FLOOD_BURST milliseconds.
FLOOD_BURST = 10
FLOOD_BURST_INTERVAL = FLOOD_BURST / 1000


@dataclass
class ChannelTable:
    """The channel ids a key has handed out since it was plugged."""

    allocated: set[int] = field(default_factory=set)
    next_cid: int = 1

    def allocate(self) -> int:
        cid = self.next_cid
        self.next_cid = self.next_cid % 0xFFFFFFFE + 1   # skips 0 and the broadcast id
        self.allocated.add(cid)
        return cid


@dataclass
class Transaction:
    cid: int
    cancelled: asyncio.Event = field(default_factory=asyncio.Event)
    task: Optional[asyncio.Task] = None


class HidConnection:
    def __init__(self, key: SimulatedKey, channels: ChannelTable, sock: socket.socket) -> None:
        self._key = key
        self._channels = channels
        self._sock = sock
        self._partial: Optional[PartialMessage] = None
        self._transaction: Optional[Transaction] = None
        self._flood: Optional[asyncio.Task] = None
        self._send_lock = asyncio.Lock()

    async def serve(self) -> None:
        loop = asyncio.get_running_loop()
        try:
            while True:
                try:
                    raw = await asyncio.wait_for(loop.sock_recv(self._sock, RECEIVE_SIZE),
                                                 MESSAGE_TIMEOUT if self._partial else None)
                except TimeoutError:
                    await self._abandon_partial(HidError.MSG_TIMEOUT)
                    continue
                if not raw:
                    return
                await self._on_frame(Frame.parse(raw[1:] if len(raw) > FRAME_SIZE else raw))
        except (ConnectionError, OSError):
            return   # the client went away; nothing to tell it
        finally:
            if self._transaction is not None and self._transaction.task is not None:
                self._transaction.task.cancel()
            self._stop_flood()
            self._sock.close()

    def unread_bytes(self) -> int:
        """How much of what the key sent the host has not read yet; 0 once either side closed."""
        try:   # SIOCOUTQ, spelt TIOCOUTQ in Python: a datagram counts until the peer has taken it
            queued = fcntl.ioctl(self._sock.fileno(), termios.TIOCOUTQ, bytes(4))
        except (OSError, ValueError):
            return 0
        return struct.unpack("i", queued)[0]

    async def _on_frame(self, frame: Frame) -> None:
        self._key.stats.hid_frames_in += 1
        self._stop_flood()
        if self._key.leaving:
            return
        if frame.cid == 0:
            await self._send([error_frame(frame.cid, HidError.INVALID_CHANNEL)])
            return
        partial = self._partial
        if partial is not None and frame.cid == partial.cid:
            if not frame.is_init:
                if not partial.add(frame):
                    await self._abandon_partial(HidError.INVALID_SEQ)
                elif partial.complete:
                    self._partial = None
                    await self._dispatch(partial.cid, partial.command, bytes(partial.data))
                return
            if frame.command != Command.INIT:
                await self._abandon_partial(HidError.INVALID_SEQ)
                return
            self._partial = None   # an INIT on the channel aborts the message being put together
        elif partial is not None and frame.is_init and frame.command != Command.INIT:
            await self._send([error_frame(frame.cid, HidError.CHANNEL_BUSY)])
            return
        if not frame.is_init:
            return   # a stray continuation frame is ignored
        if frame.length > MAX_MESSAGE:
            await self._send([error_frame(frame.cid, HidError.INVALID_LEN)])
            return
        message = PartialMessage.start(frame)
        if message.complete:
            await self._dispatch(message.cid, message.command, bytes(message.data))
        elif self._partial is None:
            self._partial = message
        else:   # a long INIT on another channel while a message is being put together
            await self._send([error_frame(frame.cid, HidError.CHANNEL_BUSY)])

    async def _abandon_partial(self, error: HidError) -> None:
        assert self._partial is not None
        cid, self._partial = self._partial.cid, None
        await self._send([error_frame(cid, error)])

    async def _dispatch(self, cid: int, command: int, payload: bytes) -> None:
        self._key.stats.ctaphid[command_label(command)] += 1
        if command == Command.INIT:
            await self._answer_init(cid, payload)
            return
        if command == Command.CANCEL:
            if self._transaction is not None and self._transaction.cid == cid:
                self._transaction.cancelled.set()
            return
        if not self._channel_usable(cid, command):
            await self._send([error_frame(cid, HidError.INVALID_CHANNEL)])
            return
        if self._transaction is not None:
            await self._send([error_frame(cid, HidError.CHANNEL_BUSY)])
            return
        if command == Command.PING:
            await self._send(split_message(cid, Command.PING, payload))
        elif command == Command.WINK:
            await self._send(split_message(cid, Command.WINK, b""))
        elif command in (Command.CBOR, Command.MSG, Command.VENDOR):
            transaction = Transaction(cid)
            transaction.task = asyncio.create_task(self._run_transaction(transaction, command, payload))
            self._transaction = transaction
        else:
            await self._send([error_frame(cid, HidError.INVALID_CMD)])

    def _channel_usable(self, cid: int, command: int) -> bool:
        if command == Command.VENDOR and self._key.spec.faults.noInitReply:
            return True   # such a key answers the vendor command on any channel
        return cid != BROADCAST_CID and cid in self._channels.allocated

    async def _answer_init(self, cid: int, nonce: bytes) -> None:
        faults = self._key.spec.faults
        self._key.inits_since_power_up += 1
        if faults.noInitReply:
            return
        if faults.frameFlood is not None and self._key.inits_since_power_up >= (faults.frameFloodFromInit or 1):
            self._flood = asyncio.create_task(self._send_flood(self._flood_frame(faults.frameFlood, cid, nonce)))
            return
        if len(nonce) != INIT_NONCE_LENGTH:
            await self._send([error_frame(cid, HidError.INVALID_LEN)])
            return
        if cid == BROADCAST_CID:
            new_cid = self._channels.allocate()
        else:
            new_cid = cid
            self._channels.allocated.add(cid)
        frames = []
        if faults.initWrongNonceFirst:
            wrong_nonce = bytes(b ^ 0xA5 for b in nonce)
            wrong_body = self._init_body(new_cid ^ WRONG_ANSWER_CID_FLIP)
            frames += split_message(cid, Command.INIT, wrong_nonce + wrong_body)
        frames += split_message(cid, Command.INIT, nonce + self._init_body(new_cid))
        await self._send(frames)

    def _flood_frame(self, kind: str, cid: int, nonce: bytes) -> bytes:
        """A frame of another channel, or an INIT answer with a wrong nonce, for a flood."""
        if kind == "otherChannel":
            return split_message(cid ^ FOREIGN_CID_MASK, Command.VENDOR, bytes([0x6F, 0x00]))[0]
        wrong_nonce = bytes(b ^ 0xA5 for b in nonce)
        return split_message(cid, Command.INIT, wrong_nonce + self._init_body(WRONG_ANSWER_CID_FLIP))[0]

    async def _send_flood(self, frame: bytes) -> None:
        try:
            while True:
                await self._send([frame] * FLOOD_BURST)
                await asyncio.sleep(FLOOD_BURST_INTERVAL)
        except (ConnectionError, OSError):
            pass   # the host went away

    def _stop_flood(self) -> None:
        if self._flood is not None:
            self._flood.cancel()
            self._flood = None

    def _init_body(self, cid: int) -> bytes:
        """An INIT answer after the nonce: the channel id, the versions and the capabilities."""
        version = self._key.spec.firmware_version
        capabilities = Capability.WINK | (Capability.CBOR if self._key.spec.fido2 else 0)
        return cid.to_bytes(4, "big") + bytes([PROTOCOL_VERSION, (version >> 16) & 0xFF,
                                               (version >> 8) & 0xFF, version & 0xFF, capabilities])

    async def _run_transaction(self, transaction: Transaction, command: int, payload: bytes) -> None:
        try:
            if command == Command.CBOR:
                await self._serve_cbor(transaction, payload)
            elif command == Command.MSG:
                await self._send(split_message(transaction.cid, Command.MSG, respond_u2f(payload)))
                self._key.command_served()
            else:
                await self._serve_vendor(transaction.cid, payload)
        except (ConnectionError, OSError):
            pass   # the client went away during the transaction
        except KeyLeavingError:
            pass   # another command made the key leave while this one waited
        finally:
            self._transaction = None

    async def _serve_cbor(self, transaction: Transaction, payload: bytes) -> None:
        if not self._key.spec.fido2:
            await self._send([error_frame(transaction.cid, HidError.INVALID_CMD)])
            return

        async def wait_with_keepalives(seconds: float) -> None:
            await self._wait_with_keepalives(transaction, seconds)

        try:
            response = await self._key.serve_ctap(payload, wait_with_keepalives)
        except CtapError as error:
            response = bytes([error.status])
        if self._key.loses_answer(payload):
            return
        await self._send(split_message(transaction.cid, Command.CBOR, response))
        self._key.command_served()

    async def _wait_with_keepalives(self, transaction: Transaction, seconds: float) -> None:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while (remaining := deadline - loop.time()) > 0:
            try:
                await asyncio.wait_for(transaction.cancelled.wait(), min(KEEPALIVE_INTERVAL, remaining))
            except TimeoutError:
                if deadline - loop.time() > 0:
                    await self._send([keepalive_frame(transaction.cid)])
            else:
                raise CtapError(CtapStatus.KEEPALIVE_CANCEL)

    async def _serve_vendor(self, cid: int, apdu: bytes) -> None:
        faults = self._key.spec.faults
        if faults.vendorNoReply:
            self._key.count_vendor(apdu)
            return
        if faults.hidErrorFrame is not None:
            self._key.count_vendor(apdu)
            await self._send([error_frame(cid, faults.hidErrorFrame)])
            self._key.command_served()
            return
        reply = await self._key.serve_vendor(apdu)
        if self._key.loses_answer(None):
            return
        frames = [keepalive_frame(cid) for _ in range(faults.keepaliveBeforeVendorReply or 0)]
        frames += self._interleave_foreign_frames(cid, self._vendor_reply_frames(cid, reply))
        await self._send(frames)
        self._key.command_served()

    def _vendor_reply_frames(self, cid: int, reply: bytes) -> list[bytes]:
        faults = self._key.spec.faults
        declared = faults.declaredLength
        if declared is not None:
            reply = reply[:declared].ljust(declared, b"\0")
        frames = split_message(cid, Command.VENDOR, reply)
        if faults.badSequence and len(frames) > 1:
            wrong = bytearray(frames[1])
            wrong[4] = (wrong[4] + 1) & 0x7F
            frames[1] = bytes(wrong)
        return frames

    def _interleave_foreign_frames(self, cid: int, frames: list[bytes]) -> list[bytes]:
        """Puts one frame of another channel before each reply frame, the rest up front."""
        count = self._key.spec.faults.otherChannelFrames or 0
        if count == 0:
            return frames
        foreign = split_message(cid ^ FOREIGN_CID_MASK, Command.VENDOR, bytes([0x6F, 0x00]))[0]
        spread = min(count, len(frames))
        result = [foreign] * (count - spread)
        for index, frame in enumerate(frames):
            if index < spread:
                result.append(foreign)
            result.append(frame)
        return result

    async def _send(self, frames: list[bytes]) -> None:
        loop = asyncio.get_running_loop()
        async with self._send_lock:
            for frame in frames:
                await loop.sock_sendall(self._sock, frame)
                self._key.stats.hid_frames_out += 1
