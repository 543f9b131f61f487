"""The bridge's end of a simulated key's node: one connection, as one USB device has one pipe.

However many programs open the kernel's hidraw node, the key sees one host, as
a real key does; the kernel, not the key, hands every answer to every open file.
"""

from __future__ import annotations

import asyncio
import socket
from pathlib import Path
from typing import Awaitable, Callable

from .report_descriptor import REPORT_SIZE

# The most a key sends in one message: one report, and room to notice a longer one.
KEY_MESSAGE_MAX = 4096


async def connect_key(node: Path) -> socket.socket:
    """A connection to a key's listening node; raises OSError while it is not listening."""
    key = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
    key.setblocking(False)
    try:
        await asyncio.get_running_loop().sock_connect(key, str(node))
    except OSError:
        key.close()
        raise
    return key


async def send_in_order(key: socket.socket, reports: "asyncio.Queue[bytes]") -> None:
    """Sends the queued output reports to the key one by one, until cancelled or the key goes."""
    loop = asyncio.get_running_loop()
    try:
        while True:
            await loop.sock_sendall(key, await reports.get())
    except (ConnectionError, OSError):
        pass   # the key went away; the relay sees its end


async def relay(key: socket.socket, fd: int, on_readable: Callable[["asyncio.Queue[bytes]"], None],
                deliver: Callable[[bytes], Awaitable[None]]) -> None:
    """Carries reports both ways until the key closes its end (it was unplugged): `on_readable`
    is called whenever the kernel's side `fd` has something, with the queue of output reports for
    the key; each input report the key sends, cut to a report's size, goes to `deliver`."""
    loop = asyncio.get_running_loop()
    to_key: asyncio.Queue[bytes] = asyncio.Queue()
    sender = asyncio.create_task(send_in_order(key, to_key))
    loop.add_reader(fd, on_readable, to_key)
    try:
        while report := await loop.sock_recv(key, KEY_MESSAGE_MAX):
            await deliver(report[:REPORT_SIZE])
    except (ConnectionError, OSError):
        pass   # the key went away, or the kernel's side was taken down
    finally:
        loop.remove_reader(fd)
        sender.cancel()
