"""The bridge's end of a simulated key's node: one connection, as one USB device has one pipe.

However many programs open the kernel's hidraw node, the key sees one host, as
a real key does; the kernel, not the key, hands every answer to every open file.
"""

from __future__ import annotations

import asyncio
import socket
from pathlib import Path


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
