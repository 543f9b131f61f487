"""The bridge process: attaches the simulated HID keys of a node directory to the kernel,
and plays the USB smart-card readers described in a readers' directory.

    python3 -m kernel_bridge --vhid-dir DIR --attached-dir DIR [--usb hidrawN]
                             [--readers-dir DIR --card-dir DIR]

Runs as root (it writes /dev/uhid and configfs, and mounts FunctionFS) beside a
simulator, until SIGTERM or SIGINT; then it detaches every key it attached,
pulls out every reader and ends.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
from pathlib import Path
from typing import Optional

from .bridge import Bridge
from .readers import Readers
from .usb_gadget import remove_gadget


def parse_arguments(argv: Optional[list[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="kernel_bridge", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vhid-dir", type=Path, required=True, help="the simulator's node directory")
    parser.add_argument("--attached-dir", type=Path, required=True,
                        help="where each attached key is announced")
    parser.add_argument("--usb", metavar="NODE", help="the node (hidrawN) whose key becomes the USB gadget")
    parser.add_argument("--readers-dir", type=Path,
                        help="the USB smart-card readers' descriptions (readerN.json: plugged in while there)")
    parser.add_argument("--card-dir", type=Path, help="the simulator's cards of those readers (cardN)")
    arguments = parser.parse_args(argv)
    if (arguments.readers_dir is None) != (arguments.card_dir is None):
        parser.error("--readers-dir and --card-dir go together")
    return arguments


async def serve(arguments: argparse.Namespace) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(signal_number, stop.set)
    remove_gadget()   # one an earlier bridge killed outright left behind
    parts = [Bridge(arguments.vhid_dir, arguments.attached_dir, arguments.usb).run(stop)]
    if arguments.readers_dir is not None:
        parts.append(Readers(arguments.readers_dir, arguments.card_dir, arguments.attached_dir).run(stop))
    await asyncio.gather(*parts)
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    return asyncio.run(serve(parse_arguments(argv)))
