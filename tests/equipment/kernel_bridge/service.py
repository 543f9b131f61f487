"""The bridge process: attaches the simulated HID keys of a node directory to the kernel.

    python3 -m kernel_bridge --vhid-dir DIR --attached-dir DIR [--usb hidrawN]

Runs as root (it writes /dev/uhid and configfs) beside a simulator, until
SIGTERM or SIGINT; then it detaches every key it attached and ends.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
from pathlib import Path
from typing import Optional

from .bridge import Bridge
from .usb_gadget import remove_gadget


def parse_arguments(argv: Optional[list[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="kernel_bridge", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vhid-dir", type=Path, required=True, help="the simulator's node directory")
    parser.add_argument("--attached-dir", type=Path, required=True,
                        help="where each attached key is announced")
    parser.add_argument("--usb", metavar="NODE", help="the node (hidrawN) whose key becomes the USB gadget")
    return parser.parse_args(argv)


async def serve(arguments: argparse.Namespace) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(signal_number, stop.set)
    remove_gadget()   # one an earlier bridge killed outright left behind
    await Bridge(arguments.vhid_dir, arguments.attached_dir, arguments.usb).run(stop)
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    return asyncio.run(serve(parse_arguments(argv)))
