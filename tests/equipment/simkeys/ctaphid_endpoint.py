"""A HID key's CTAPHID layer: the one endpoint that every open file of its node talks to.

The key knows channel ids, not files. Output reports from every file come in
one after another; the key puts one message together at a time (an init frame
of another channel meanwhile is told CHANNEL_BUSY) and runs one transaction at
a time (any request but INIT and CANCEL meanwhile is told CHANNEL_BUSY; CANCEL
on its channel ends it), as real keys do: the request of another program that
waits for a touch (keep-alives with status UPNEEDED) keeps every other host
out. Every frame the key sends goes to every open file
(input_reports.py): a host tells its own answers apart by the channel id alone.
While a transaction runs the key keeps taking frames in, so that CANCEL and
CHANNEL_BUSY work as on a key. A key that is leaving the bus takes the frames
in and answers none. When no file has the node open any more the key drops
what it was doing (half a message, a transaction, a flood): nobody could read
its answer, and the next host starts afresh.

Faults of this layer:
- sameChannelId: every INIT on the broadcast channel hands out the channel id
  0x01000000 and ends whatever the key was doing (its answer is never sent).
- keepaliveBeforeCbor: a KEEPALIVE goes before every answer to a CBOR request.
- ctap1ErrorsAsFrames: a CTAP status below 0x10 goes out as an ERROR frame.
- frameFlood: an INIT (from the N-th since the key was plugged in) is answered
  with nothing but a flood of other frames, at the endpoint's pace, until the
  host sends the key its next frame (which is then served as usual) or no
  file has the node open any more.
- noInitReply, initWrongNonceFirst and the vendor reply's faults (below).
"""

from __future__ import annotations

import asyncio
import sys
import traceback
from dataclasses import dataclass, field
from typing import Any, Coroutine, Optional, Union

from .ctap_status import CtapError, CtapStatus
from .ctaphid import (BROADCAST_CID, INIT_NONCE_LENGTH, MAX_MESSAGE, PROTOCOL_VERSION, Capability, Command, Frame,
                      HidError, KeepaliveStatus, PartialMessage, command_label, error_frame, keepalive_frame,
                      split_message)
from .input_reports import InputReports
from .simulated_key import KeyLeavingError, SimulatedKey
from .u2f import respond_u2f

MESSAGE_TIMEOUT = 0.5       # seconds between the frames of one request
KEEPALIVE_INTERVAL = 0.1    # seconds, as real keys do
FOREIGN_CID_MASK = 0x00FF00FF
# The wrong-nonce INIT answer names this flip of the real channel id: one never
# handed out (ids count up from 1), so a host that took that answer is refused.
WRONG_ANSWER_CID_FLIP = 0x80000000
# What a key with the fault sameChannelId hands out at every INIT.
SAME_CHANNEL_ID = 0x01000000
# CTAP statuses below this are CTAP1-level errors, which CTAPHID also carries as ERROR frames.
FIRST_CTAP2_STATUS = 0x10


def _log_failure(task: asyncio.Task) -> None:
    """A task of the key that failed is a fault of the equipment: it goes to the simulator's log."""
    if not task.cancelled() and task.exception() is not None:
        traceback.print_exception(task.exception(), file=sys.stderr)


def _start(coroutine: Coroutine[Any, Any, None]) -> asyncio.Task:
    task = asyncio.create_task(coroutine)
    task.add_done_callback(_log_failure)
    return task


class _HostGone:
    """Marks, among the frames coming in, the moment the last file of the node closed."""


HOST_GONE = _HostGone()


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


class CtaphidEndpoint:
    def __init__(self, key: SimulatedKey, reports: InputReports) -> None:
        self._key = key
        self._reports = reports
        self._channels = ChannelTable()
        self._inbox: asyncio.Queue[Union[Frame, _HostGone]] = asyncio.Queue()
        self._partial: Optional[PartialMessage] = None
        self._transaction: Optional[Transaction] = None
        self._flood: Optional[asyncio.Task] = None
        self._run: Optional[asyncio.Task] = None

    def start(self) -> None:
        self._run = _start(self._take_frames())

    async def close(self) -> None:
        tasks = [task for task in (self._run, self._flood) if task is not None]
        if self._transaction is not None and self._transaction.task is not None:
            tasks.append(self._transaction.task)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        self._run = self._flood = self._transaction = None

    def receive(self, frame: Frame) -> None:
        """An output report from any file of the node."""
        self._inbox.put_nowait(frame)

    def host_gone(self) -> None:
        """No file has the node open any more (in order with the frames that came before)."""
        self._inbox.put_nowait(HOST_GONE)

    async def _take_frames(self) -> None:
        while True:
            try:
                item = await asyncio.wait_for(self._inbox.get(), MESSAGE_TIMEOUT if self._partial else None)
            except TimeoutError:
                await self._abandon_partial(HidError.MSG_TIMEOUT)
                continue
            if isinstance(item, _HostGone):
                self._partial = None
                self._end_transaction()
                self._stop_flood()
            else:
                await self._on_frame(item)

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
            await self._answer_busy(frame.cid)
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
            await self._answer_busy(frame.cid)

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
            await self._answer_busy(cid)
            return
        if command == Command.PING:
            await self._send(split_message(cid, Command.PING, payload))
        elif command == Command.WINK:
            await self._send(split_message(cid, Command.WINK, b""))
        elif command in (Command.CBOR, Command.MSG, Command.VENDOR):
            transaction = Transaction(cid)
            transaction.task = _start(self._run_transaction(transaction, command, payload))
            self._transaction = transaction
        else:
            await self._send([error_frame(cid, HidError.INVALID_CMD)])

    async def _answer_busy(self, cid: int) -> None:
        self._key.stats.channel_busy += 1
        await self._send([error_frame(cid, HidError.CHANNEL_BUSY)])

    def _channel_usable(self, cid: int, command: int) -> bool:
        if command == Command.VENDOR and self._key.spec.faults.noInitReply:
            return True   # such a key answers the vendor command on any channel
        return cid != BROADCAST_CID and cid in self._channels.allocated

    def _end_transaction(self) -> None:
        """Ends the running transaction; whatever it had still to send is never sent."""
        transaction, self._transaction = self._transaction, None
        if transaction is not None and transaction.task is not None:
            transaction.task.cancel()

    async def _answer_init(self, cid: int, nonce: bytes) -> None:
        faults = self._key.spec.faults
        self._key.inits_since_power_up += 1
        if faults.noInitReply:
            return
        if faults.frameFlood is not None and self._key.inits_since_power_up >= (faults.frameFloodFromInit or 1):
            self._flood = _start(self._send_flood(self._flood_frame(faults.frameFlood, cid, nonce)))
            return
        if len(nonce) != INIT_NONCE_LENGTH:
            await self._send([error_frame(cid, HidError.INVALID_LEN)])
            return
        if cid != BROADCAST_CID:
            new_cid = cid
        elif faults.sameChannelId:
            self._partial = None
            self._end_transaction()   # such a key starts over at every INIT
            new_cid = SAME_CHANNEL_ID
        else:
            new_cid = self._channels.allocate()
        self._channels.allocated.add(new_cid)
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
        while True:   # the endpoint's pace keeps it at a report a millisecond
            await self._send([frame])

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
        except KeyLeavingError:
            pass   # another command made the key leave while this one waited
        finally:
            if self._transaction is transaction:
                self._transaction = None

    async def _serve_cbor(self, transaction: Transaction, payload: bytes) -> None:
        if not self._key.spec.fido2:
            await self._send([error_frame(transaction.cid, HidError.INVALID_CMD)])
            return
        faults = self._key.spec.faults
        if faults.keepaliveBeforeCbor:
            await self._send([keepalive_frame(transaction.cid)])

        async def wait_with_keepalives(seconds: float) -> None:
            await self._keep_alive(transaction, seconds, KeepaliveStatus.PROCESSING)

        async def wait_for_touch(touched: asyncio.Event, seconds: float) -> bool:
            return await self._keep_alive(transaction, seconds, KeepaliveStatus.UPNEEDED, touched)

        try:
            response = await self._key.serve_ctap(payload, wait_with_keepalives, wait_for_touch)
        except CtapError as error:
            response = bytes([error.status])
        if self._key.loses_answer(payload):
            return
        if faults.ctap1ErrorsAsFrames and len(response) == 1 and 0 < response[0] < FIRST_CTAP2_STATUS:
            await self._send([error_frame(transaction.cid, response[0])])
        else:
            await self._send(split_message(transaction.cid, Command.CBOR, response))
        self._key.command_served()

    async def _keep_alive(self, transaction: Transaction, seconds: float, status: KeepaliveStatus,
                          until: Optional[asyncio.Event] = None) -> bool:
        """Sends keep-alives every KEEPALIVE_INTERVAL for `seconds`, or until `until` is set (True then);
        CANCEL on the transaction's channel ends the wait with KEEPALIVE_CANCEL."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        waits = [asyncio.ensure_future(transaction.cancelled.wait())]
        if until is not None:
            waits.append(asyncio.ensure_future(until.wait()))
        try:
            while (remaining := deadline - loop.time()) > 0:
                await asyncio.wait(waits, timeout=min(KEEPALIVE_INTERVAL, remaining),
                                   return_when=asyncio.FIRST_COMPLETED)
                if transaction.cancelled.is_set():
                    raise CtapError(CtapStatus.KEEPALIVE_CANCEL)
                if until is not None and until.is_set():
                    return True
                if deadline - loop.time() > 0:
                    await self._send([keepalive_frame(transaction.cid, status)])
            return False
        finally:
            for wait in waits:
                wait.cancel()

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
        await self._reports.send(frames)
