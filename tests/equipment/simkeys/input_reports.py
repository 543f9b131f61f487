"""A HID key's input reports on their way to the host.

A key has one interrupt IN endpoint: its reports go out one message at a time,
and the kernel hands each to every file that has the node open (hid_file.py).
A full-speed endpoint carries one report a millisecond; the reports of a short
answer go out at once, and a long answer or a flood at that pace, so that a
host that reads keeps up as it does with a real key, and one that does not
read loses reports rather than slowing the key.
"""

from __future__ import annotations

import asyncio

from .hid_file import HidFile
from .stats import KeyStats

REPORT_INTERVAL = 0.001   # seconds: one report a millisecond on a full-speed interrupt endpoint
# Reports that go out without waiting for the endpoint's pace: any answer but a long one.
BURST_REPORTS = 16


class InputReports:
    def __init__(self, stats: KeyStats) -> None:
        self._stats = stats
        self._files: list[HidFile] = []
        self._message = asyncio.Lock()    # the frames of one message go out together
        self._credit = float(BURST_REPORTS)
        self._credited_at = 0.0

    @property
    def files(self) -> list[HidFile]:
        return [file for file in self._files if file.open]

    def attach(self, file: HidFile) -> None:
        self._files.append(file)

    def detach(self, file: HidFile) -> None:
        self._files.remove(file)

    async def send(self, frames: list[bytes]) -> None:
        """Sends one message's frames to every open file, at the endpoint's pace."""
        async with self._message:
            for frame in frames:
                await self._wait_for_the_endpoint()
                # Every ring is looked at before any file gets the report: the kernel hands a report to
                # all files at once, so a host woken by its copy must not empty another file's ring first.
                taking = [file for file in self._files if file.has_room()]
                self._stats.hid_reports_dropped += len(self._files) - len(taking)
                for file in taking:
                    file.put(frame)
                self._stats.hid_frames_out += 1

    async def _wait_for_the_endpoint(self) -> None:
        loop = asyncio.get_running_loop()
        now = loop.time()
        self._credit = min(float(BURST_REPORTS), self._credit + (now - self._credited_at) / REPORT_INTERVAL)
        self._credited_at = now
        if self._credit < 1:
            await asyncio.sleep((1 - self._credit) * REPORT_INTERVAL)
            self._credit, self._credited_at = 1.0, loop.time()
        self._credit -= 1
