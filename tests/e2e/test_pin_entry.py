"""The PIN as typed, over HID and PC/SC: the whole line and nothing but it (no zero byte, no line of any
length), and the terminal given back by every signal that ends the tool (the first of two deciding its
status) and by Ctrl-Z and fg under job-control shells (bash, and dash with the runner in the job)."""

from __future__ import annotations

import ctypes
import io
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import time
from pathlib import Path
from typing import Iterator, Optional

import pexpect
import pytest

from console_session import NORMAL_END, PROGRAM_NAME, RUNNER, ConsoleSession, wait_until
from key_sets import KeySet, key_by_serial
from screens import (LISTING_PIN_PROMPT, PIN_RULES, PIN_ZERO_BYTE, after_input, credential_list, device_list,
                     selected_device, wrong_pin)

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


# Too short, too long, or holding a zero byte: libfido2 takes the PIN as a C
# string, and would send "12" for the first of those (an attempt spent) and
# open the key with the second.
REFUSED_LINES = [("abc", PIN_RULES), ("x" * 64, PIN_RULES),
                 ("12\x0034", PIN_ZERO_BYTE), (PIN_WITH_BLANKS + "\x00zz", PIN_ZERO_BYTE)]


@TRANSPORTS
def test_a_text_no_key_could_hold_as_a_pin_is_not_sent(start_console, serial):
    console = start_console(KEYS)
    console.read_screen()
    assert console.command(number_of(serial)) == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    for line, answer in REFUSED_LINES:
        assert console.pin(line) == after_input(answer + LISTING_PIN_PROMPT), repr(line)
    assert console.pin(PIN_WITH_BLANKS) == after_input(credential_list(KEYS.credentials(serial)))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert key_by_serial(console.final_state(), serial)["pinRetries"] == 8


# A paste gone wrong or a file fed to the prompt: standard input a pipe that
# holds the whole dialogue at once, with a PIN line of 8 MiB. The line gets the
# length answer, costs no attempt, and the lines after it are read as they come.
@TRANSPORTS
def test_a_pin_line_of_any_length_is_not_sent_and_the_lines_after_it_are_read(build_dir, tmp_path, serial):
    typed = f"{number_of(serial)}\n{'7' * (8 << 20)}\n{PIN_WITH_BLANKS}\nE\n"
    state_file = tmp_path / "state.json"
    run = subprocess.run([str(RUNNER), str(KEYS.path), "--state-out", str(state_file), "--",
                          str(build_dir / PROGRAM_NAME)],
                         input=typed.encode(), capture_output=True, timeout=120,
                         env={**os.environ, "PLOVRIN_BUILD_DIR": str(build_dir)})
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    key_list = device_list(KEYS.line(key) for key in (HID_KEY, TOKEN))
    assert run.stdout.decode() == (key_list
                                   + after_input(selected_device(serial) + LISTING_PIN_PROMPT)
                                   + after_input(PIN_RULES + LISTING_PIN_PROMPT)
                                   + after_input(credential_list(KEYS.credentials(serial)))
                                   + "\n")
    assert key_by_serial(json.loads(state_file.read_text()), serial)["pinRetries"] == 8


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


def interactive_shell(command: list[str], build_dir: Path) -> Iterator[tuple[pexpect.spawn, Path, io.BytesIO]]:
    """An interactive shell with job control on a pty, for the tool beside the key file."""
    workdir = Path(tempfile.mkdtemp(prefix="e2e-"))
    received = io.BytesIO()
    child = pexpect.spawn(command[0], command[1:],
                          env={**os.environ, "PS1": SHELL_PROMPT, "ENV": "", "PLOVRIN_BUILD_DIR": str(build_dir)},
                          timeout=30, echo=True)
    child.logfile_read = received
    child.expect_exact(SHELL_PROMPT)
    yield child, workdir, received
    if child.isalive():
        child.kill(signal.SIGKILL)
        child.close(force=True)
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def shell(build_dir: Path) -> Iterator[tuple[pexpect.spawn, Path, io.BytesIO]]:
    """bash, which puts its own terminal settings back when a job stops."""
    yield from interactive_shell(["bash", "--norc", "--noprofile", "--noediting", "-i"], build_dir)


@pytest.fixture
def dash(build_dir: Path) -> Iterator[tuple[pexpect.spawn, Path, io.BytesIO]]:
    """dash, which leaves the terminal as a stopped job left it."""
    yield from interactive_shell(["dash", "-i"], build_dir)


def start_beside_keys(child: pexpect.spawn, workdir: Path, build_dir: Path) -> ConsoleSession:
    """Starts the tool from the shell beside the keys of KEYS; returns its session once the key list
    has been read."""
    state_file = workdir / "state.json"
    child.sendline(f"{RUNNER} {KEYS.path} --state-out {state_file} -- {build_dir / PROGRAM_NAME}")
    assert wait_until(lambda: descendant_named(child.pid, PROGRAM_NAME) is not None)
    console = ConsoleSession(child, 30, program_pid=descendant_named(child.pid, PROGRAM_NAME),
                             state_file=state_file)
    console.read_screen()
    return console


# Ctrl-Z at the PIN prompt stops the tool with the terminal echoing, for the
# shell; after fg the prompt is shown again, the PIN typed is not shown, and it
# reaches the key whole.
def test_pin_after_ctrl_z_and_fg_is_not_echoed(shell, build_dir):
    child, workdir, received = shell
    console = start_beside_keys(child, workdir, build_dir)
    assert console.command(number_of(HID_KEY)) == after_input(selected_device(HID_KEY) + LISTING_PIN_PROMPT)
    assert not console.echo_is_on()

    child.send("corr")      # a PIN begun: the stop discards the unfinished line
    child.send(CTRL_Z)
    child.expect_exact(SHELL_PROMPT)
    assert "Stopped" in child.before.decode()
    assert console.echo_is_on()

    child.sendline("fg")
    # The shell names the job going on; the tool asks again on the next line.
    child.expect_exact(str(build_dir / PROGRAM_NAME) + "\r\n" + LISTING_PIN_PROMPT)
    assert wait_until(lambda: not console.echo_is_on())
    assert console.pin(PIN_WITH_BLANKS) == after_input(credential_list(KEYS.credentials(HID_KEY)))

    child.sendline("E")
    child.expect_exact(SHELL_PROMPT)
    child.sendline("exit")
    child.expect(pexpect.EOF)
    assert PIN_WITH_BLANKS.encode() not in received.getvalue()
    assert b"corr" not in received.getvalue()
    assert key_by_serial(console.final_state(), HID_KEY)["pinRetries"] == 8


def process_state(pid: int) -> str:
    """The state letter of /proc/PID/stat ("T" stopped), "" when the process is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except OSError:
        return ""


# Ctrl-Z at the PIN prompt of a job that holds the runner as well, as with `scripts/run --demo`, under dash:
# the runner stops at once, and dash takes the terminal back, often before the tool has handled its own stop.
# dash sets nothing on the terminal, so the tool must give it back echoing even then, every time; each `fg`
# shows the prompt again with echo off. The order of the two is a race: it is run many times.
CTRL_Z_REPEATS = 40


def test_ctrl_z_under_dash_with_the_runner_in_the_job_leaves_the_shell_echoing_every_time(dash, build_dir):
    child, workdir, received = dash
    console = start_beside_keys(child, workdir, build_dir)
    program = descendant_named(child.pid, PROGRAM_NAME)
    assert console.command(number_of(HID_KEY)) == after_input(selected_device(HID_KEY) + LISTING_PIN_PROMPT)

    for attempt in range(CTRL_Z_REPEATS):
        assert wait_until(lambda: not console.echo_is_on()), attempt
        child.send(CTRL_Z)
        child.expect_exact(SHELL_PROMPT)
        # Stopped, the tool has done all it does for the stop.
        assert wait_until(lambda: process_state(program) == "T"), attempt
        assert console.echo_is_on(), f"echo off in the shell after Ctrl-Z {attempt + 1} of {CTRL_Z_REPEATS}"
        child.sendline("fg")
        child.expect_exact("fg\r\n")        # the shell's line echoed
        child.expect_exact(LISTING_PIN_PROMPT)

    assert wait_until(lambda: not console.echo_is_on())
    assert console.pin(PIN_WITH_BLANKS) == after_input(credential_list(KEYS.credentials(HID_KEY)))
    child.sendline("E")
    child.expect_exact(SHELL_PROMPT)
    assert console.echo_is_on()
    child.sendline("exit")
    child.expect(pexpect.EOF)
    assert PIN_WITH_BLANKS.encode() not in received.getvalue()
    assert key_by_serial(console.final_state(), HID_KEY)["pinRetries"] == 8


# Ctrl-C at the PIN prompt ends the prompt's line before the tool ends: the
# shell's prompt starts on a line of its own, and the next command typed shows.
def test_ctrl_c_at_the_pin_prompt_leaves_the_shell_prompt_on_a_line_of_its_own(shell, build_dir):
    child, workdir, received = shell
    console = start_beside_keys(child, workdir, build_dir)
    assert console.command(number_of(TOKEN)) == after_input(selected_device(TOKEN) + LISTING_PIN_PROMPT)

    child.send("corr")
    child.sendintr()
    child.expect_exact(SHELL_PROMPT)
    assert child.before.decode() == "\r\n"
    child.sendline("echo status=$?")
    child.expect_exact(f"echo status=$?\r\nstatus={128 + signal.SIGINT}\r\n{SHELL_PROMPT}")
    child.sendline("exit")
    child.expect(pexpect.EOF)
    assert b"corr" not in received.getvalue()
    assert key_by_serial(console.final_state(), TOKEN)["pinRetries"] == 8


def signals_that_end_a_process() -> list[int]:
    """Every signal whose default action ends a process and that a program can catch, as the
    system shows it: a child raises each signal number at itself with the default action."""
    ended_by = []
    for number in range(1, signal.SIGRTMAX + 1):
        pid = os.fork()
        if pid == 0:
            try:
                ctypes.CDLL(None).prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)     # no core file
                signal.signal(number, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
                os.kill(os.getpid(), number)
            except (OSError, ValueError):   # SIGKILL, SIGSTOP, those the C library keeps
                os._exit(2)
            os._exit(0)
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        elif os.WIFSIGNALED(status) and os.WTERMSIG(status) == number:
            ended_by.append(number)
    return ended_by


PR_SET_DUMPABLE = 4
# Runs a command and says how it ended, then exits with 0, as a wrapper script
# would: the shell above it cannot tell that a signal ended the tool, and so
# leaves the terminal as the tool left it.
REPORT_END = ("/usr/bin/python3 -c 'import subprocess, sys; "
              "status = subprocess.run(sys.argv[1:]).returncode; "
              "print(f\"ended by signal {-status}\" if status < 0 else f\"exited with {status}\")'")


@pytest.fixture
def shell_beside_keys(build_dir: Path) -> Iterator[tuple[pexpect.spawn, Path]]:
    """An interactive shell with job control on a pty, run beside the keys of KEYS."""
    workdir = Path(tempfile.mkdtemp(prefix="e2e-"))
    state_file = workdir / "state.json"
    child = pexpect.spawn(str(RUNNER), [str(KEYS.path), "--state-out", str(state_file), "--",
                                        "bash", "--norc", "--noprofile", "--noediting", "-i"],
                          env={**os.environ, "PS1": SHELL_PROMPT, "PLOVRIN_BUILD_DIR": str(build_dir)},
                          timeout=30, echo=True)
    child.expect_exact(SHELL_PROMPT)
    yield child, state_file
    if child.isalive():
        # SIGHUP first: the runner hands it to the shell and clears the keys away.
        child.close(force=True)
    shutil.rmtree(workdir, ignore_errors=True)


def echo_is_on(child: pexpect.spawn) -> bool:
    return bool(termios.tcgetattr(child.child_fd)[3] & termios.ECHO)


def signals_of(pid: int, field: str) -> set[int]:
    """The signals of a line of /proc/PID/status: those the process has a handler for ("SigCgt"), holds
    back ("SigBlk") or has pending ("ShdPnd")."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(f"{field}:"):
            mask = int(line.split()[1], 16)
            return {number for number in range(1, mask.bit_length() + 1) if mask & (1 << (number - 1))}
    raise AssertionError(f"no {field} for process {pid}")


def start_at_key_list(child: pexpect.spawn, build_dir: Path) -> int:
    """Starts the tool from the shell, through REPORT_END; returns its PID once it shows the key list."""
    child.sendline(f"{REPORT_END} {build_dir / PROGRAM_NAME}")
    child.expect_exact("Enter: [E] to exit\r\n\r\n\r\nEnter: ")
    program = descendant_named(child.pid, PROGRAM_NAME)
    assert program is not None
    return program


# Any signal that ends the tool at the PIN prompt (a `timeout`, a closed pipe,
# a resource limit, a stray `kill`) gives the terminal back echoing, with the
# prompt's line ended, and the tool ends by that very signal.
def test_every_signal_that_ends_the_tool_at_the_pin_prompt_gives_the_terminal_back(shell_beside_keys, build_dir):
    child, state_file = shell_beside_keys
    # A handler the tool has before any prompt is someone else's (a sanitizer's,
    # in a sanitizer build), which the tool leaves in charge.
    others = signals_of(start_at_key_list(child, build_dir), "SigCgt")
    child.sendline("E")
    child.expect_exact(f"\r\nexited with 0\r\n{SHELL_PROMPT}")
    signals = [number for number in signals_that_end_a_process() if number not in others]
    assert {signal.SIGINT, signal.SIGTERM, signal.SIGALRM, signal.SIGPIPE, signal.SIGUSR1, signal.SIGXCPU,
            signal.SIGRTMIN, signal.SIGRTMAX} <= set(signals)
    for number in signals:
        name = signal.strsignal(number)
        program = start_at_key_list(child, build_dir)
        child.sendline("1")     # the HID key
        child.expect_exact(LISTING_PIN_PROMPT)
        assert wait_until(lambda: not echo_is_on(child)), name
        os.kill(program, number)
        if child.expect_exact([SHELL_PROMPT, pexpect.TIMEOUT]) != 0:
            pytest.fail(f"{name}: no shell prompt; after the PIN prompt came {child.before!r}")
        assert child.before.decode() == f"\r\nended by signal {number}\r\n", name
        assert echo_is_on(child), name
    child.sendline("exit")
    child.expect(pexpect.EOF)
    child.close()
    assert key_by_serial(json.loads(state_file.read_text()), HID_KEY)["pinRetries"] == 8


def fill_the_screen(child: pexpect.spawn) -> None:
    """Fills what the pty holds for the test to read, as a screen nobody reads: the next write on the
    terminal waits until the test reads again. (The kernel moves written bytes on a little later, which
    makes room again: full is when a while after the last write there is none.)"""
    terminal = os.open(os.readlink(f"/proc/{child.pid}/fd/0"), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        wrote = True
        while wrote:
            wrote = False
            try:
                while True:
                    os.write(terminal, b"x" * 4096)
                    wrote = True
            except BlockingIOError:
                time.sleep(0.05)
    finally:
        os.close(terminal)


# SIGTERM, then SIGINT while the tool still handles the first (here it waits to end the prompt's line on a
# screen nobody reads): the tool ends by the first, and the shell sees its status.
def test_a_second_signal_while_the_first_is_handled_leaves_the_first_ones_status(shell_beside_keys, build_dir):
    child, state_file = shell_beside_keys
    program = start_at_key_list(child, build_dir)
    child.sendline("1")
    child.expect_exact(LISTING_PIN_PROMPT)
    assert wait_until(lambda: not echo_is_on(child))
    fill_the_screen(child)

    os.kill(program, signal.SIGTERM)
    assert wait_until(lambda: signal.SIGINT in signals_of(program, "SigBlk")), "SIGTERM's handler never ran"
    os.kill(program, signal.SIGINT)
    assert wait_until(lambda: signal.SIGINT in signals_of(program, "ShdPnd"))
    child.expect_exact(SHELL_PROMPT)
    assert child.before.decode().endswith(f"\r\nended by signal {signal.SIGTERM}\r\n")
    assert echo_is_on(child)
    child.sendline("exit")
    child.expect(pexpect.EOF)
    child.close()
    assert key_by_serial(json.loads(state_file.read_text()), HID_KEY)["pinRetries"] == 8
