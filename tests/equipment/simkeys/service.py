"""The simulator process: serves the keys of a key file until told to stop.

Started by the runner in a session of its own. Once every key is ready (HID
nodes listening, pcscd seeing every card) it writes "ready" to the file
descriptor it was given, or "error: ..." if it could not get there.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
from pathlib import Path
from typing import Optional

from .control_server import ControlServer
from .keyfile import BuildSettings, KeyFile, KeyFileError
from .pcsc_monitor import PcscMonitor
from .pcscd import PcscdError
from .simulator import Simulator


def parse_arguments(argv: Optional[list[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="simkeys", description=__doc__)
    parser.add_argument("--keys", type=Path, required=True, help="the key file")
    parser.add_argument("--settings", type=Path, required=True, help="the build's build-settings.json")
    parser.add_argument("--vhid-dir", type=Path, required=True, help="directory of the virtual hidraw nodes")
    parser.add_argument("--control", type=Path, required=True, help="path of the control socket")
    parser.add_argument("--pcscd-dir", type=Path, required=True, help="working directory of the private pcscd")
    parser.add_argument("--card-dir", type=Path,
                        help="where the cards of CCID readers listen (the kernel stage's; keys of transport ccid)")
    parser.add_argument("--environment", default="{}", help="JSON object the control op 'environment' answers")
    parser.add_argument("--ready-fd", type=int, help="file descriptor to report readiness on")
    return parser.parse_args(argv)


def _report(fd: Optional[int], text: str) -> None:
    if fd is None:
        print(text, flush=True)
        return
    os.write(fd, text.encode() + b"\n")
    os.close(fd)


async def serve(arguments: argparse.Namespace) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(signal_number, stop.set)
    environment = {**json.loads(arguments.environment), "simulatorPid": os.getpid()}
    try:
        simulator = Simulator(BuildSettings.load(arguments.settings), arguments.vhid_dir, arguments.pcscd_dir,
                              KeyFile.load(arguments.keys), PcscMonitor(), arguments.card_dir)
    except (OSError, KeyFileError, PcscdError) as error:
        _report(arguments.ready_fd, f"error: {error}")
        return 1
    server = ControlServer(simulator, environment)
    try:
        try:
            await simulator.load()
            await server.start(arguments.control)
        except PcscdError as error:
            _report(arguments.ready_fd, f"error: {error}")
            return 1
        except Exception as error:
            _report(arguments.ready_fd, f"error: {type(error).__name__}: {error}")
            return 1
        _report(arguments.ready_fd, "ready")
        await stop.wait()
        return 0
    finally:
        await server.close()
        await simulator.close()


def main(argv: Optional[list[str]] = None) -> int:
    return asyncio.run(serve(parse_arguments(argv)))
