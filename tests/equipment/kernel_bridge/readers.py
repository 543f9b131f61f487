"""Follows the simulated USB smart-card readers and the cards in them.

Reader N is plugged in while its description `<readers_dir>/readerN.json`
(ccid_descriptors.py) is there, and pulled out when it is removed; written
again, it is plugged in again, as a new USB device. Readers are plugged in one
after the other, each once udev is done with the one before, in the order their
descriptions were found (by number when found together): pcscd names
identical readers in the order it meets them. Its card is the
simulator's `<card_dir>/cardN` (simkeys/card_socket.py): while that socket
listens the reader has a card in its slot, and tells the host so on its
interrupt endpoint, whether the reader was plugged in before or after.

Each reader plugged in is announced by `<attached_dir>/readerN` holding
{"usb": "3-1", "controller": "dummy_udc.1", "inode": N, "idle": false}: the
host's USB device and the controller, written once udev is done with the new
device, removed once the device has gone and udev is done with that; the inode
is the description's, new at every plug. "idle" turns true while the host
leaves the reader alone (no card powered, no command for IDLE_QUIET seconds:
pcscd's reader thread waits on the interrupt endpoint) and false again at its
next use. A reader that cannot be plugged in gets
`<attached_dir>/readerN.error` with the reason.
"""

from __future__ import annotations

import asyncio
import json
import re
from pathlib import Path

from .bridge import log, scan_until_stopped, write_atomically
from .card_link import CardLink
from .ccid_descriptors import ReaderInfo, ReaderInfoError
from .ccid_gadget import CcidGadget
from .ccid_reader import CcidReader
from .kernel_hidraw import KernelTimeout

DESCRIPTION = re.compile(r"reader(\d+)\.json")
# Seconds between looks at the descriptions and the cards: a person takes longer to plug or pull,
# and the emulated machine has better use for its processors.
SCAN_INTERVAL = 0.1
# Seconds without a command after which a reader with no card powered is idle. pcscd's reader thread
# sends one GetSlotStatus after it has powered the card down and then waits on the interrupt
# endpoint; on an emulated machine a second leaves room for a slow thread.
IDLE_QUIET = 1.0


class Readers:
    def __init__(self, readers_dir: Path, card_dir: Path, attached_dir: Path) -> None:
        self._readers_dir = readers_dir
        self._card_dir = card_dir
        self._attached_dir = attached_dir
        self._plugged: dict[int, asyncio.Task] = {}
        self._plugging = asyncio.Lock()      # first come, first plugged in
        self._failed: dict[int, int] = {}    # reader -> inode of the description that could not be plugged

    async def run(self, stop: asyncio.Event) -> None:
        await scan_until_stopped(stop, self._scan, self._plugged, SCAN_INTERVAL)

    def _scan(self) -> None:
        for description in sorted(self._readers_dir.glob("reader*.json")):
            match = DESCRIPTION.fullmatch(description.name)
            if match is None or int(match.group(1)) in self._plugged:
                continue
            number = int(match.group(1))
            try:
                inode = description.stat().st_ino
            except OSError:
                continue   # gone meanwhile
            if self._failed.get(number) == inode:
                continue
            task = asyncio.create_task(self._keep_plugged(number, description, inode))
            self._plugged[number] = task
            task.add_done_callback(lambda _, number=number: self._plugged.pop(number, None))

    async def _keep_plugged(self, number: int, description: Path, inode: int) -> None:
        """Plugs reader N in, serves it while its description stays, then pulls it out."""
        announcement = self._attached_dir / f"reader{number}"
        error_file = self._attached_dir / f"reader{number}.error"
        try:
            info = ReaderInfo.read(description)
        except ReaderInfoError as error:
            self._failed[number] = inode
            write_atomically(error_file, f"{error}\n")
            return
        reader = CcidReader()
        gadget = CcidGadget(number, info, reader)
        card = asyncio.create_task(self._follow_card(number, reader))
        try:
            async with self._plugging:
                device = await gadget.plug()
            error_file.unlink(missing_ok=True)
            self._failed.pop(number, None)
            serving = gadget.serving
            assert serving is not None
            log(f"reader{number} plugged in as USB device {device}")
            plugged = {"usb": device, "controller": gadget.controller, "inode": inode}
            idle = False
            write_atomically(announcement, json.dumps(dict(plugged, idle=idle)) + "\n")
            while self._description_stays(description, inode) and not serving.done():
                await asyncio.sleep(SCAN_INTERVAL)
                if reader.is_idle(IDLE_QUIET) != idle:
                    idle = not idle
                    write_atomically(announcement, json.dumps(dict(plugged, idle=idle)) + "\n")
            if serving.done() and serving.exception() is not None:
                log(f"reader{number} stopped serving: {serving.exception()!r}")
            await gadget.pull()
        except (OSError, KernelTimeout) as error:
            log(f"reader{number} cannot be plugged in: {error}")
            self._failed[number] = inode
            write_atomically(error_file, f"{error}\n")
        finally:
            card.cancel()
            await asyncio.gather(card, return_exceptions=True)
            await gadget.close()
            announcement.unlink(missing_ok=True)
            log(f"reader{number} pulled out")

    @staticmethod
    def _description_stays(description: Path, inode: int) -> bool:
        try:
            return description.stat().st_ino == inode
        except OSError:
            return False

    async def _follow_card(self, number: int, reader: CcidReader) -> None:
        """Puts the simulator's card into the reader while it is in, and takes it out when it leaves."""
        socket_path = self._card_dir / f"card{number}"
        while True:
            try:
                card = await CardLink.connect(socket_path)
            except OSError:
                await asyncio.sleep(SCAN_INTERVAL)
                continue
            reader.insert(card)
            log(f"reader{number}: card in")
            try:
                await card.gone.wait()
            finally:
                reader.remove(card)
                await card.close()
                log(f"reader{number}: card out")
