"""Another program that uses a HID key: it keeps the key in transactions of its own.

It is a host on the key's node like any other: it opens the node (a file the
key counts), takes a channel of its own with INIT, and its requests and the
key's answers cross the key's one endpoint as every host's do. While its
transaction runs the key answers every other channel's request CHANNEL_BUSY
(INIT and CANCEL still work); every frame of its transaction, keep-alives
included, reaches every open file of the node.

- backToBack: getInfo after getInfo, as an agent polling the key does; the next
  request goes out CLIENT_TURNAROUND after the answer (the program reads its
  answer, and its next report crosses USB in a later frame), `pauseMs` later
  still when given. It stops after `holdMs` (None: when stopped).
- transaction: one authenticatorSelection, which the key answers once touched,
  sending keep-alives with status UPNEEDED meanwhile, as a browser's request
  waiting for a touch does. The simulated user touches the key `holdMs` after
  the request; without holdMs nobody does, and the program asks again each
  time the key gives up waiting. Stopping the program cancels its request
  (CTAPHID_CANCEL), as a browser does when its tab is closed.

A request CHANNEL_BUSY refuses (the key serves another host) is sent again
after the turnaround; one whose answer does not come (no frame on the
program's channel for ANSWER_TIMEOUT) is given up and asked again.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import socket
from pathlib import Path
from typing import Optional

from .ctap_status import CtapStatus
from .ctaphid import BROADCAST_CID, FRAME_SIZE, Command, Frame, HidError, split_message
from .other_program import START_TIMEOUT, OtherProgramError
from .simulated_key import SELECTION, SimulatedKey

CLIENT_TURNAROUND = 0.002   # seconds from an answer to the program's next request
ANSWER_TIMEOUT = 3.0        # seconds without a frame on the program's channel: the request is lost
CANCEL_GRACE = 0.5          # seconds a stopped program waits for the answer to its CANCEL
STOP_TIMEOUT = ANSWER_TIMEOUT + 1.0   # a program told to stop ends at its next request at the latest
GET_INFO = bytes([0x04])
RECEIVE_SIZE = 256


class _KeyGone(Exception):
    """The node closed the program's file: the key was unplugged."""


class BusyHidClient:
    def __init__(self, node: Path, key: SimulatedKey, mode: str, delay_ms: int, hold_ms: Optional[int],
                 pause_ms: int) -> None:
        self._node = node
        self._key = key
        self._mode = mode
        self._delay = delay_ms / 1000
        self._hold = hold_ms / 1000 if hold_ms is not None else None
        self._pause = pause_ms / 1000
        self._state = "waiting"              # waiting, running, ended, failed
        self._error: Optional[str] = None
        self._channel: Optional[int] = None
        self._requests = 0                   # answered
        self._busy_answers = 0               # refused with CHANNEL_BUSY
        self._socket: Optional[socket.socket] = None
        self._in_request = False             # a request of the program's is with the key
        self._stopping = False
        self._busy = asyncio.Event()         # the key has taken the program's first request
        self._task: Optional[asyncio.Task] = None

    @property
    def state(self) -> str:
        return self._state

    def describe(self) -> dict:
        described = {"node": str(self._node), "state": self._state, "channel": self._channel,
                     "requests": self._requests, "busyAnswers": self._busy_answers}
        if self._error is not None:
            described["reason"] = self._error
        return described

    async def start(self) -> None:
        """Starts the program; without a delay, returns once the key works on its first request."""
        self._task = asyncio.create_task(self._main())
        if self._delay > 0:
            return
        busy = asyncio.ensure_future(self._busy.wait())
        await asyncio.wait([busy, self._task], timeout=START_TIMEOUT, return_when=asyncio.FIRST_COMPLETED)
        busy.cancel()
        if not self._busy.is_set():
            await self.stop()
            raise OtherProgramError(self._error or f"{self._node}: the key took no request within {START_TIMEOUT:g} s")

    async def stop(self) -> None:
        """Ends the program: a request waiting for a touch is cancelled first; then the file is closed."""
        if self._task is None:
            return
        self._stopping = True
        if self._mode == "transaction" and self._in_request and self._socket is not None \
                and self._channel is not None:
            with contextlib.suppress(OSError):
                await self._send(Command.CANCEL, b"")
                await asyncio.wait({self._task}, timeout=CANCEL_GRACE)
        # A cancellation can be lost in a wait_for whose awaited answer comes at that moment: the program
        # also looks at _stopping before each request.
        self._task.cancel()
        await asyncio.wait({self._task}, timeout=STOP_TIMEOUT)
        if self._state in ("waiting", "running"):
            self._state = "ended"

    async def _main(self) -> None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.setblocking(False)
        self._socket = sock
        try:
            await asyncio.sleep(self._delay)
            self._state = "running"
            await asyncio.get_running_loop().sock_connect(sock, str(self._node))
            self._channel = await self._init()
            if self._mode == "backToBack":
                await self._requests_back_to_back()
            else:
                await self._wait_for_touches()
            self._state = "ended"
        except _KeyGone:
            self._state, self._error = "ended", "the key went"
        except (OSError, TimeoutError) as error:
            self._state, self._error = "failed", f"{self._node}: {error!r}"
        finally:
            self._in_request = False
            sock.close()

    async def _init(self) -> int:
        nonce = os.urandom(8)
        await self._send(Command.INIT, nonce, BROADCAST_CID)
        async with asyncio.timeout(ANSWER_TIMEOUT):      # a key that never answers INIT: the program fails
            while True:
                frame = await self._receive()
                if frame.cid == BROADCAST_CID and frame.is_init and frame.command == Command.INIT \
                        and frame.data[:8] == nonce:
                    return int.from_bytes(frame.data[8:12], "big")

    async def _requests_back_to_back(self) -> None:
        loop = asyncio.get_running_loop()
        until = loop.time() + self._hold if self._hold is not None else None
        while not self._stopping and (until is None or loop.time() < until):
            status = await self._request(GET_INFO)
            if status is not None:
                self._requests += 1
            await asyncio.sleep(CLIENT_TURNAROUND + self._pause)

    async def _wait_for_touches(self) -> None:
        touch = None
        if self._hold is not None:
            touch = asyncio.get_running_loop().call_later(self._hold, self._key.touch)
        try:
            while not self._stopping:
                status = await self._request(bytes([SELECTION]))
                if status is None or status == CtapStatus.USER_ACTION_TIMEOUT:
                    await asyncio.sleep(CLIENT_TURNAROUND)
                    continue     # asks again, as a browser does while its page waits
                self._requests += 1
                return           # touched, or cancelled
        finally:
            if touch is not None:
                touch.cancel()

    async def _request(self, message: bytes) -> Optional[int]:
        """Sends one CBOR request until the key takes it; the answer's status, or None when it was lost."""
        assert self._channel is not None
        while not self._stopping:
            await self._send(Command.CBOR, message)
            self._in_request = True
            try:
                answer = await self._answer()
            finally:
                self._in_request = False
            if answer is not None and answer[0] == Command.ERROR and answer[1][:1] == bytes([HidError.CHANNEL_BUSY]):
                self._busy_answers += 1
                await asyncio.sleep(CLIENT_TURNAROUND)
                continue
            self._busy.set()
            if answer is None or answer[0] != Command.CBOR or not answer[1]:
                return None
            return answer[1][0]
        return None

    async def _answer(self) -> Optional[tuple[int, bytes]]:
        """The next message on the program's channel, keep-alives skipped; None when none comes in time."""
        assert self._channel is not None
        while True:
            try:
                frame = await asyncio.wait_for(self._receive(), ANSWER_TIMEOUT)
            except TimeoutError:
                return None
            if frame.cid != self._channel or not frame.is_init:
                continue
            if frame.command == Command.KEEPALIVE:
                self._busy.set()     # the key works on the request
                continue
            payload = frame.data[:frame.length]
            sequence = 0
            while len(payload) < frame.length:
                try:
                    piece = await asyncio.wait_for(self._receive(), ANSWER_TIMEOUT)
                except TimeoutError:
                    return None      # the rest of the answer never came
                if piece.cid != self._channel or piece.is_init:
                    continue
                if piece.sequence != sequence:
                    return None
                payload += piece.data[:frame.length - len(payload)]
                sequence += 1
            return frame.command, payload

    async def _send(self, command: int, payload: bytes, cid: Optional[int] = None) -> None:
        assert self._socket is not None
        loop = asyncio.get_running_loop()
        for frame in split_message(self._channel if cid is None else cid, command, payload):
            await loop.sock_sendall(self._socket, b"\0" + frame)

    async def _receive(self) -> Frame:
        assert self._socket is not None
        report = await asyncio.get_running_loop().sock_recv(self._socket, RECEIVE_SIZE)
        if not report:
            raise _KeyGone()
        return Frame.parse(report[:FRAME_SIZE])
