"""The PIN as typed, over HID and PC/SC: the whole line, and hidden again after Ctrl-Z and fg."""

from __future__ import annotations

import io
import os
import re
import shutil
import signal
import tempfile
import time
from pathlib import Path
from typing import Iterator, Optional

import pexpect
import pytest

from console_session import NORMAL_END, PROGRAM_NAME, RUNNER, ConsoleSession
from key_sets import KeySet, key_by_serial
from screens import LISTING_PIN_PROMPT, PIN_RULES, after_input, credential_list, selected_device, wrong_pin

KEYS = KeySet("pin_with_blanks.json")
PIN_WITH_BLANKS = "correct horse"       # of both keys of the file
HID_KEY, TOKEN = 801, 802
TRANSPORTS = pytest.mark.parametrize("serial", [HID_KEY, TOKEN], ids=["hid", "pcsc"])

SHELL_PROMPT = "shell$ "
CTRL_Z = "\x1a"


def number_of(serial: int) -> str:
    return str([HID_KEY, TOKEN].index(serial) + 1)


@TRANSPORTS
def test_the_whole_line_is_the_pin(start_console, serial):
    console = start_console(KEYS)
    console.read_screen()
    assert console.command(number_of(serial)) == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    # Blanks around the PIN are part of what was typed: a wrong PIN. (Its
    # first word alone cannot be typed here: "Incorrect PIN!" holds it.)
    assert console.pin(" " + PIN_WITH_BLANKS) == after_input(wrong_pin(7))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(PIN_WITH_BLANKS + " ") == after_input(wrong_pin(6))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(PIN_WITH_BLANKS) == after_input(credential_list(KEYS.credentials(serial)))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert key_by_serial(console.final_state(), serial)["pinRetries"] == 8


@TRANSPORTS
def test_a_text_no_key_could_hold_as_a_pin_is_not_sent(start_console, serial):
    console = start_console(KEYS)
    console.read_screen()
    assert console.command(number_of(serial)) == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    for too_short_or_long in ("abc", "x" * 64):
        assert console.pin(too_short_or_long) == after_input(PIN_RULES + LISTING_PIN_PROMPT)
    assert console.pin(PIN_WITH_BLANKS) == after_input(credential_list(KEYS.credentials(serial)))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert key_by_serial(console.final_state(), serial)["pinRetries"] == 8


def descendant_named(ancestor: int, name: str) -> Optional[int]:
    """A process called `name` under `ancestor`, however deep."""
    children: dict[int, list[int]] = {}
    names: dict[int, str] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            match = re.fullmatch(r"(\d+) \((.*)\) \S+ (\d+) .*", stat.read_text().strip(), re.DOTALL)
        except OSError:
            continue
        if match:
            pid, parent = int(match.group(1)), int(match.group(3))
            names[pid] = match.group(2)
            children.setdefault(parent, []).append(pid)
    waiting = list(children.get(ancestor, []))
    while waiting:
        pid = waiting.pop()
        if names.get(pid) == name[:15]:
            return pid
        waiting.extend(children.get(pid, []))
    return None


def wait_until(condition, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def shell(build_dir: Path) -> Iterator[tuple[pexpect.spawn, Path, io.BytesIO]]:
    """An interactive shell with job control on a pty, for the tool beside the key file."""
    workdir = Path(tempfile.mkdtemp(prefix="e2e-"))
    received = io.BytesIO()
    child = pexpect.spawn("bash", ["--norc", "--noprofile", "--noediting", "-i"],
                          env={**os.environ, "PS1": SHELL_PROMPT, "PLOVRIN_BUILD_DIR": str(build_dir)},
                          timeout=30, echo=True)
    child.logfile_read = received
    child.expect_exact(SHELL_PROMPT)
    yield child, workdir, received
    if child.isalive():
        child.kill(signal.SIGKILL)
        child.close(force=True)
    shutil.rmtree(workdir, ignore_errors=True)


# Ctrl-Z at the PIN prompt stops the tool with the terminal echoing, for the
# shell; after fg the PIN typed is not shown, and it reaches the key whole.
def test_pin_after_ctrl_z_and_fg_is_not_echoed(shell, build_dir):
    child, workdir, received = shell
    state_file = workdir / "state.json"
    child.sendline(f"{RUNNER} {KEYS.path} --state-out {state_file} -- {build_dir / PROGRAM_NAME}")
    assert wait_until(lambda: descendant_named(child.pid, PROGRAM_NAME) is not None)
    console = ConsoleSession(child, 30, program_pid=descendant_named(child.pid, PROGRAM_NAME),
                             state_file=state_file)
    console.read_screen()
    assert console.command(number_of(HID_KEY)) == after_input(selected_device(HID_KEY) + LISTING_PIN_PROMPT)
    assert not console.echo_is_on()

    child.send("corr")      # a PIN begun: the stop discards the unfinished line
    child.send(CTRL_Z)
    child.expect_exact(SHELL_PROMPT)
    assert "Stopped" in child.before.decode()
    assert console.echo_is_on()

    child.sendline("fg")
    child.expect_exact(str(build_dir / PROGRAM_NAME) + "\r\n")   # the shell names the job going on
    assert wait_until(lambda: not console.echo_is_on())
    assert console.pin(PIN_WITH_BLANKS) == after_input(credential_list(KEYS.credentials(HID_KEY)))

    child.sendline("E")
    child.expect_exact(SHELL_PROMPT)
    child.sendline("exit")
    child.expect(pexpect.EOF)
    assert PIN_WITH_BLANKS.encode() not in received.getvalue()
    assert b"corr" not in received.getvalue()
    assert key_by_serial(console.final_state(), HID_KEY)["pinRetries"] == 8
