"""A command for the runner's tests to run: reports what it sees, then waits or exits.

    probe_command.py REPORT [--wait-for PATH] [--exit N] [--serials] [--unanswered-transmit]

Writes to REPORT (atomically) a JSON object: the control interface's
"environment" answer, the variables the runner exports, whether standard
input is a terminal, its own PID, and with --serials the serial numbers its
keys answer over PC/SC (reader 0) and HID (hidraw0). With
--unanswered-transmit it first sends GET DATA to the card in reader 0 from a
thread of its own and reports whether the answer came within a second (the
thread is left waiting when it did not). Then waits until PATH exists, and
exits with N.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from simkeys.client import ControlClient  # noqa: E402

GET_SERIAL = bytes.fromhex("00CA018108")


def serial_over_pcsc() -> str:
    from smartcard.System import readers
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        return bytes(connection.transmit(list(GET_SERIAL))[0]).hex()
    finally:
        connection.disconnect()


def serial_over_hid() -> str:
    from hid_host import CMD_VENDOR, RawHidHost
    with RawHidHost(os.path.join(os.environ["VHID_DIR"], "hidraw0")) as host:
        return host.transact(host.init(), CMD_VENDOR, GET_SERIAL)[1][:-2].hex()


def transmit_answered_within(seconds: float) -> bool:
    from smartcard.System import readers
    connection = readers()[0].createConnection()
    connection.connect()
    answered = threading.Event()

    def transmit() -> None:
        connection.transmit(list(GET_SERIAL))
        answered.set()

    threading.Thread(target=transmit, daemon=True).start()
    return answered.wait(seconds)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("report", type=Path)
    parser.add_argument("--wait-for", type=Path)
    parser.add_argument("--exit", type=int, default=0)
    parser.add_argument("--serials", action="store_true")
    parser.add_argument("--unanswered-transmit", action="store_true")
    arguments = parser.parse_args()

    with ControlClient() as control:
        environment = control.environment()
        report = {
            "control": environment,
            "variables": {name: os.environ.get(name) for name in
                          ("VHID_DIR", "LD_PRELOAD", "PCSCLITE_CSOCK_NAME", "SIMKEYS_CONTROL")},
            "terminal": os.isatty(0),
            "pid": os.getpid(),
        }
    if arguments.serials:
        report["serials"] = {"pcsc": serial_over_pcsc(), "hid": serial_over_hid()}
    if arguments.unanswered_transmit:
        report["transmitAnswered"] = transmit_answered_within(1.0)
    temporary = arguments.report.with_name(arguments.report.name + ".tmp")
    temporary.write_text(json.dumps(report))
    temporary.rename(arguments.report)

    while arguments.wait_for is not None and not arguments.wait_for.exists():
        time.sleep(0.02)
    return arguments.exit


if __name__ == "__main__":
    sys.exit(main())
