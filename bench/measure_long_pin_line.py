#!/usr/bin/python3
"""A PIN line of megabytes, fed through a pipe, run under the runner.

The dialogue, with standard input and output pipes: key list, "1", at the
PIN prompt a line of N bytes (a paste gone wrong, a file fed to the prompt),
which the program must refuse, then the right PIN, the credential list and
"E". The whole dialogue without the long line is the normal one it is
compared with. Measured: the time from the first byte of the long line
written to the program's answer read, and the peak resident set (VmHWM) of
the program, read on the credential list. Each size runs --runs times, sides
alternating, after a warm-up of the normal dialogue.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

from key_sets import PIN
from process_memory import peak_resident_set_kib

SCREEN_PROMPT = b"\n\n\nEnter: "
PIN_PROMPT = b"Enter device pin: "
TOO_LONG_ANSWER = b"A PIN has 4 to 63 characters (63 bytes at most). Nothing was sent to the key.\n\n"
CREDENTIAL_LIST_HEADER = b"Enter a number from the list of credentials to delete:"
# Written a megabyte at a time: the pipe takes what the program has read.
WRITE_BYTES = 1 << 20


class PipedProgram:
    """The program with standard input and output pipes; killed by its PID if a step fails."""

    def __init__(self, program: str, timeout: float) -> None:
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.timeout = timeout
        self.output = b""
        self.position = 0   # the end of the last text waited for

    def __enter__(self) -> "PipedProgram":
        return self

    def __exit__(self, *exception: object) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def read_until(self, wanted: bytes) -> None:
        """Reads the output until `wanted` has come after the text waited for before."""
        deadline = time.monotonic() + self.timeout
        while (found := self.output.find(wanted, self.position)) < 0:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.process.stdout], [], [], remaining)[0]:
                raise TimeoutError(f"{wanted!r} not shown; the program wrote:\n{self.output[self.position:]!r}")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"the program ended before {wanted!r}:\n{self.output[self.position:]!r}")
            self.output += chunk
        self.position = found + len(wanted)

    def send(self, data: bytes) -> None:
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def exit_program(self) -> None:
        self.send(b"E\n")
        self.process.stdin.close()
        if self.process.wait(timeout=self.timeout) != 0:
            raise RuntimeError(f"the program exited with status {self.process.returncode}")


def send_long_line(program: PipedProgram, length: int) -> float:
    """Writes a line of `length` bytes and its line break from a thread; returns when the first byte went."""
    block = b"7" * WRITE_BYTES
    failure: list[BaseException] = []

    def write() -> None:
        try:
            left = length
            while left > 0:
                program.process.stdin.write(block[:min(left, WRITE_BYTES)])
                left -= min(left, WRITE_BYTES)
            program.send(b"\n")
        except BaseException as error:  # noqa: BLE001 - handed to the measuring thread
            failure.append(error)

    writer = threading.Thread(target=write)
    started = time.perf_counter()
    writer.start()
    program.read_until(TOO_LONG_ANSWER + PIN_PROMPT)
    answered = time.perf_counter()
    writer.join()
    if failure:
        raise failure[0]
    return answered - started


def run_dialogue(program_path: str, line_length: Optional[int], timeout: float) -> dict:
    with PipedProgram(program_path, timeout) as program:
        program.read_until(SCREEN_PROMPT)
        program.send(b"1\n")
        program.read_until(PIN_PROMPT)
        seconds = send_long_line(program, line_length) if line_length else None
        program.send(PIN.encode() + b"\n")
        program.read_until(CREDENTIAL_LIST_HEADER)
        program.read_until(SCREEN_PROMPT)
        peak = peak_resident_set_kib(program.process.pid)
        program.exit_program()
    result = {"lineBytes": line_length or 0, "peakRssKiB": peak}
    if seconds is not None:
        result["readingSeconds"] = seconds
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--line-bytes", type=int, action="append", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", type=Path, required=True)
    arguments = parser.parse_args()

    run_dialogue(arguments.program, None, timeout=60)   # warm-up
    runs: dict[str, list[dict]] = {"normal": []}
    for length in arguments.line_bytes:
        runs[str(length)] = []
    for _ in range(arguments.runs):
        runs["normal"].append(run_dialogue(arguments.program, None, timeout=60))
        for length in arguments.line_bytes:
            runs[str(length)].append(run_dialogue(arguments.program, length, timeout=600))
    arguments.out.write_text(json.dumps(runs, indent=1))


if __name__ == "__main__":
    main()
