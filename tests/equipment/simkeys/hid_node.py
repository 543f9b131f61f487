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

Each connection is an open file of the node (hid_file.py); all of them reach
the key's one CTAPHID endpoint (ctaphid_endpoint.py), and every input report
reaches all of them (input_reports.py). The node counts the files open at the
same time for the statistics: a file whose host has already hung up when it
is taken in is not counted, nor is one still counted after its host hung up.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import socket
from pathlib import Path
from typing import Optional

from .ctaphid_endpoint import CtaphidEndpoint
from .hid_file import HidFile
from .input_reports import InputReports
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
        self._files: dict[asyncio.Task, HidFile] = {}
        self._counted: set[HidFile] = set()     # the files counted as open
        self._reports: Optional[InputReports] = None
        self._endpoint: Optional[CtaphidEndpoint] = None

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
        self._reports = InputReports(self.key.stats)
        self._endpoint = CtaphidEndpoint(self.key, self._reports)
        self._endpoint.start()
        asyncio.get_running_loop().add_reader(listener.fileno(), self._accept_waiting, listener)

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
        files = dict(self._files)
        for task in files:
            task.cancel()
        await asyncio.gather(*files, return_exceptions=True)
        for file in files.values():
            file.close()   # a task cancelled before it ever ran has not closed its file
        self._files.clear()
        if self._endpoint is not None:
            await self._endpoint.close()
        self._endpoint = self._reports = None
        with contextlib.suppress(FileNotFoundError):
            self.info_path.unlink()

    async def drain(self, timeout: float) -> None:
        """Returns once the host has read all the key sent (or closed), at the latest after `timeout` s."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while any(file.unread_reports() for file in self._files.values()) and loop.time() < deadline:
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
        if spec.faults.nodeAccessDenied:
            lines.append("access=denied")
        temporary = self.info_path.with_name(f".{self.info_path.name}.tmp")
        temporary.write_text("\n".join(lines) + "\n")
        os.replace(temporary, self.info_path)

    def _accept_waiting(self, listener: socket.socket) -> None:
        """The event loop's reader callback: takes in every connection waiting on the node."""
        assert self._endpoint is not None and self._reports is not None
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
            previous = self._reports.files
            if previous and all(other.hung_up() for other in previous):
                # Every file closed before this open, though the key has not read their ends yet.
                self._endpoint.host_gone()
            file = HidFile(connection, self._endpoint.receive)
            self._count_open(file)
            self._reports.attach(file)
            self._files[asyncio.create_task(self._serve(file))] = file

    async def _serve(self, file: HidFile) -> None:
        try:
            await file.serve()
        finally:
            self._files.pop(asyncio.current_task(), None)
            self._uncount(file)
            if self._reports is not None and self._endpoint is not None:
                self._reports.detach(file)
                if not self._reports.files:
                    self._endpoint.host_gone()

    def _count_open(self, file: HidFile) -> None:
        """Counts a file taken in, after the files whose hosts have hung up meanwhile."""
        for counted in [counted for counted in self._counted if counted.hung_up()]:
            self._uncount(counted)
        if not file.hung_up():
            self._counted.add(file)
            self.key.stats.connection_opened()

    def _uncount(self, file: HidFile) -> None:
        if file in self._counted:
            self._counted.discard(file)
            self.key.stats.connection_closed()
