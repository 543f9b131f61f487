"""A HID key's node on the virtual hidraw bus.

The node is a listening SOCK_SEQPACKET socket `<dir>/hidraw<N>` with its
description `<dir>/hidraw<N>.info` beside it (the USB strings in hex, so that
any byte fits in its line). Plugging writes the description
first (atomically) and then listens. Unplugging first stops taking connections
in (the event loop stops watching the socket, the node is removed and the
listener closed, which resets connections still waiting in its backlog), then
closes every connection, then removes the description: a host sees a refused
or a closed connection, never one that nobody serves. A key that is leaving the
bus closes every new connection at once.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import socket
from pathlib import Path
from typing import Optional

from .hid_connection import ChannelTable, HidConnection
from .simulated_key import SimulatedKey

LISTEN_BACKLOG = 16
DRAIN_POLL_INTERVAL = 0.005   # seconds


class HidNode:
    def __init__(self, key: SimulatedKey, directory: Path, index: int) -> None:
        self.key = key
        self.index = index
        self.path = directory / f"hidraw{index}"
        self.info_path = directory / f"hidraw{index}.info"
        self._listener: Optional[socket.socket] = None
        self._connections: dict[asyncio.Task, HidConnection] = {}

    @property
    def plugged(self) -> bool:
        return self._listener is not None

    def describe(self) -> dict:
        return {"node": str(self.path), "index": self.index}

    async def plug(self) -> None:
        if self.plugged:
            return
        self._write_info()
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()   # a stale node of an earlier run
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            listener.bind(str(self.path))
            listener.listen(LISTEN_BACKLOG)
            listener.setblocking(False)
        except OSError:
            listener.close()
            raise
        self._listener = listener
        asyncio.get_running_loop().add_reader(listener.fileno(), self._accept_waiting, listener, ChannelTable())

    async def unplug(self) -> None:
        if self._listener is None:
            return
        listener, self._listener = self._listener, None
        # Once the reader is removed no accept can run, not even one the loop has already
        # queued; so no connection is taken in after this point and then left unserved.
        asyncio.get_running_loop().remove_reader(listener.fileno())
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()
        listener.close()
        tasks = list(self._connections)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        self._connections.clear()
        with contextlib.suppress(FileNotFoundError):
            self.info_path.unlink()

    async def drain(self, timeout: float) -> None:
        """Returns once the host has read all the key sent (or closed), at the latest after `timeout` s."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while any(connection.unread_bytes() for connection in self._connections.values()) \
                and loop.time() < deadline:
            await asyncio.sleep(DRAIN_POLL_INTERVAL)

    def _write_info(self) -> None:
        spec = self.key.spec
        lines = [
            f"vendor_id={spec.resolved_vendor_id(self.key.settings)}",
            f"product_id={spec.product_id}",
            f"manufacturer={spec.manufacturer.hex()}",
            f"product={spec.product.hex()}",
            f"serial={spec.usb_serial.hex()}",
        ]
        temporary = self.info_path.with_name(f".{self.info_path.name}.tmp")
        temporary.write_text("\n".join(lines) + "\n")
        os.replace(temporary, self.info_path)

    def _accept_waiting(self, listener: socket.socket, channels: ChannelTable) -> None:
        """The event loop's reader callback: takes in every connection waiting on the node."""
        while True:
            try:
                connection, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionAbortedError:
                continue   # the host gave up before we got to it
            if self.key.leaving:
                connection.close()   # a key on its way off the bus takes no new host
                continue
            connection.setblocking(False)
            served = HidConnection(self.key, channels, connection)
            task = asyncio.create_task(served.serve())
            self._connections[task] = served
            task.add_done_callback(self._forget_connection)

    def _forget_connection(self, task: asyncio.Task) -> None:
        self._connections.pop(task, None)
