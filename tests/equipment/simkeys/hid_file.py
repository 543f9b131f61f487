"""One open file of a HID key's node: a connection on the virtual hidraw bus.

Output reports come in as 65-byte messages (report ID 0, then the frame) and go
to the key as they come; the key never learns which file sent them. Input
reports go out as 64-byte messages, and every open file gets every one.

hidraw keeps a ring of 64 report slots for each open file, one of which always
stays free: 63 input reports wait there until the file reads them, and a
report that comes while the ring is full is dropped for that file alone
(drivers/hid/hidraw.c), so that a file nobody reads never holds the key up.
Here the reports wait in the connection's socket; how many is the memory the
socket still holds for the host (SIOCOUTQ) over what one report takes there.
"""

from __future__ import annotations

import asyncio
import fcntl
import functools
import select
import socket
import struct
import termios
from typing import Callable

from .ctaphid import FRAME_SIZE, Frame

RING_SLOTS = 64
RING_CAPACITY = RING_SLOTS - 1
RECEIVE_SIZE = 256


def _queued_memory(sock: socket.socket) -> int:
    """SIOCOUTQ, spelt TIOCOUTQ in Python: what the peer has not taken yet, in socket memory."""
    try:
        queued = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, bytes(4))
    except (OSError, ValueError):
        return 0
    return struct.unpack("i", queued)[0]


@functools.cache
def report_footprint() -> int:
    """The socket memory one unread input report takes (the kernel's buffer for a 64-byte message)."""
    sender, receiver = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with sender, receiver:
        sender.send(bytes(FRAME_SIZE))
        return max(1, _queued_memory(sender))


class HidFile:
    def __init__(self, sock: socket.socket, on_frame: Callable[[Frame], None]) -> None:
        self._sock = sock
        self._on_frame = on_frame
        self.open = True

    async def serve(self) -> None:
        """Hands the key every output report until the host closes the file."""
        loop = asyncio.get_running_loop()
        try:
            while True:
                raw = await loop.sock_recv(self._sock, RECEIVE_SIZE)
                if not raw:
                    return
                self._on_frame(Frame.parse(raw[1:] if len(raw) > FRAME_SIZE else raw))
        except (ConnectionError, OSError):
            return   # the host went away
        finally:
            self.close()

    def close(self) -> None:
        self.open = False
        self._sock.close()

    def has_room(self) -> bool:
        """Whether the file's ring takes another report (a file that has gone takes any, and loses it)."""
        return not self.open or self.unread_reports() < RING_CAPACITY

    def put(self, report: bytes) -> None:
        """Puts an input report in the ring; has_room() said there is room, and reading only makes more."""
        if not self.open:
            return
        try:
            self._sock.send(report, socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
        except BlockingIOError:
            pass   # the socket's own limit, far beyond the ring's: not reached
        except OSError:
            self.open = False   # the host has gone; serve() notices and closes

    def unread_reports(self) -> int:
        """Input reports the host has not read yet; 0 once either side closed."""
        if not self.open:
            return 0
        return -(-_queued_memory(self._sock) // report_footprint())

    def hung_up(self) -> bool:
        """Whether the host has closed its end, though the key has not seen it yet."""
        if not self.open:
            return True
        poller = select.poll()
        poller.register(self._sock, select.POLLRDHUP)
        return any(events & (select.POLLHUP | select.POLLRDHUP) for _, events in poller.poll(0))
