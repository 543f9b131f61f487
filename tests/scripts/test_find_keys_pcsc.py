"""scripts/find-keys and the tokens in PC/SC readers: found by their
answer-to-reset on the runner's private pcscd, and what it says of a service
that is missing, empty or silent. Runs under scripts/with-simulated-keys with
keys/tokens.json."""

from __future__ import annotations

import os
import pwd
import re
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

import pytest

from conftest import (ENABLE_SERVICE, INSTALL_SERVICE, KEYS_DIR, NO_KEY, NO_KEY_USABLE, NO_SERVICE_TEXT, READY,
                      REPO_ROOT, RUNNER, TRACE_HINT, ControlClient, FakeSystem, build_dir, byte_string, run_find_keys)

USER = pwd.getpwuid(os.geteuid()).pw_name


def visible(name: bytes) -> str:
    """A reader's name as the script writes it: control characters as \\xNN."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in name.decode())


# --- tokens in PC/SC readers --------------------------------------------------

def reader_of(control: ControlClient, serial: int) -> bytes:
    key = next(key for key in control.list() if key["serial"] == serial)
    return byte_string(key, "reader")


def test_the_makers_token_is_found_by_its_answer_to_reset(system: FakeSystem, control: ControlClient) -> None:
    result = run_find_keys(system.root, pcsc_socket=None)

    assert (result.returncode, result.stdout, result.stderr) == (
        READY, f"ready pcsc {visible(reader_of(control, 3330003))}\n", "")


def test_another_product_name_finds_another_token(system: FakeSystem, settings_dir: Path,
                                                   control: ControlClient) -> None:
    (settings_dir / "CMakeCache.txt").write_text(
        "ZelvaVendorId:STRING=0x2F5A\nPlovrinProductName:STRING=PlovrinMFA v2\n")

    result = run_find_keys(system.root, pcsc_socket=None, build=settings_dir)

    assert (result.returncode, result.stdout) == (READY, f"ready pcsc {visible(reader_of(control, 2220002))}\n")


def test_without_the_makers_token_every_reader_is_described(system: FakeSystem, control: ControlClient) -> None:
    maker = next(key for key in control.list() if key["serial"] == 3330003)
    control.unplug(maker["id"])
    try:
        result = run_find_keys(system.root, pcsc_socket=None)
    finally:
        control.replug(maker["id"])

    readers = [byte_string(reader, "reader") for reader in control.request({"op": "readers"})["readers"]]
    holds = {reader_of(control, 1110001): "another card", reader_of(control, 2220002): "another card"}
    described = ", ".join(f'"{visible(name)}" ({holds.get(name, "no card")})' for name in readers)
    assert result.returncode == NO_KEY
    assert result.stdout == ""
    assert result.stderr.splitlines()[1] == (
        f'No reader holds a token of the maker\'s ("PlovrinMFA v1" in its answer-to-reset, PlovrinProductName of '
        f'{build_dir() / "CMakeCache.txt"}); readers: {described}.')
    assert "\x1b" not in result.stderr


@pytest.mark.parametrize("pcscd_installed", [False, True])
def test_without_a_pcsc_service_it_says_how_to_start_one(system: FakeSystem, pcscd_installed: bool) -> None:
    if pcscd_installed:
        system.install_pcscd()

    result = run_find_keys(system.root)

    assert result.returncode == NO_KEY
    expected = [NO_SERVICE_TEXT] + ([] if pcscd_installed else [INSTALL_SERVICE]) + [ENABLE_SERVICE, TRACE_HINT]
    assert result.stderr.splitlines()[1:] == expected


def test_a_pcsc_service_without_readers_is_named(system: FakeSystem) -> None:
    environment = dict(os.environ, PLOVRIN_TEST_ROOT=str(system.root))
    for variable in ("SIMKEYS_CONTROL", "PCSCLITE_CSOCK_NAME", "VHID_DIR"):
        environment.pop(variable, None)
    result = subprocess.run([str(RUNNER), str(KEYS_DIR / "no_readers.json"), "--", str(REPO_ROOT / "scripts" /
                            "find-keys")], env=environment, capture_output=True, text=True, timeout=120)

    assert result.returncode == NO_KEY, result.stderr
    assert result.stderr.splitlines()[1:] == ["The PC/SC service runs, but no smart-card reader is attached.",
                                              TRACE_HINT]


def test_a_pcsc_service_that_never_answers_holds_the_search_five_seconds(system: FakeSystem,
                                                                        tmp_path: Path) -> None:
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    path = tmp_path / "pcscd.comm"
    silent.bind(str(path))
    silent.listen(8)
    try:
        started = time.monotonic()
        result = run_find_keys(system.root, pcsc_socket=str(path))
        elapsed = time.monotonic() - started
    finally:
        silent.close()

    assert result.returncode == NO_KEY
    assert result.stderr.splitlines()[1:] == [
        "The PC/SC service did not answer within 5 seconds, so no token in a smart-card reader can be seen.",
        TRACE_HINT]
    assert 5 <= elapsed < 30


# --- tokens in readers that another program holds or shares -------------------

# Another program of this user: a PC/SC client that connects to a reader's card, for itself or shared,
# under a command name of its choice, until its standard input closes.
PCSC_CLIENT = """
import ctypes, sys
from smartcard import scard
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)       # PR_SET_NAME: its command name
_, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
_, readers = scard.SCardListReaders(context, [])
mode = scard.SCARD_SHARE_EXCLUSIVE if sys.argv[2] == "exclusive" else scard.SCARD_SHARE_SHARED
result = scard.SCardConnect(context, readers[int(sys.argv[3])], mode, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)[0]
print(result, flush=True)
sys.stdin.read()
"""
SCDAEMON_WAYS_OUT = [
    "    gpgconf --kill scdaemon",
    "To keep it from taking the reader again, add one of these lines to ~/.gnupg/scdaemon.conf (read when it starts "
    "again):",
    "    pcsc-shared     it shares the reader with other programs",
    "    disable-ccid    it leaves USB readers to the PC/SC service instead of driving them itself",
]
USUAL_HOLDER = ("GnuPG's scdaemon, the usual holder, keeps a reader to itself for as long as it runs.{runs} "
                "To make it let go:")


@contextmanager
def pcsc_client(name: str, mode: str, slot: int) -> Iterator[int]:
    """Runs another program that connects to the card in `slot`; yields its PID."""
    program = subprocess.Popen(["/usr/bin/python3", "-c", PCSC_CLIENT, name, mode, str(slot)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert program.stdout is not None and program.stdout.readline().strip() == "0"
        yield program.pid
    finally:
        program.communicate(timeout=30)


def token_slot(control: ControlClient, serial: int) -> int:
    return next(key["slot"] for key in control.list() if key["serial"] == serial)


def may_look_into(pid: int) -> bool:
    try:
        Path(f"/proc/{pid}/maps").read_bytes()
    except PermissionError:
        return False
    return True


def names_program(line: str, program: str) -> bool:
    """Whether the line lists the programs using the PC/SC service that this user can look into, `program`
    ("name (PID n)") among them; others of the user's may run beside the suite."""
    return line.startswith(f"Programs using the PC/SC service, of the processes user {USER} can look into: ") \
        and f" {program}" in line


def hidden_processes(line: str) -> bool:
    return re.fullmatch(rf"User {USER} cannot look into \d+ other processes \(other users' or protected ones\): "
                        "the program that holds the reader may be among them\\.", line) is not None


def test_a_token_another_program_of_the_user_has_to_itself_is_held_and_scdaemon_named(
        system: FakeSystem, control: ControlClient) -> None:
    reader = visible(reader_of(control, 3330003))
    with pcsc_client("scdaemon", "exclusive", token_slot(control, 3330003)) as pid:
        result = run_find_keys(system.root, pcsc_socket=None)

    assert (result.returncode, result.stdout) == (NO_KEY_USABLE, f"held pcsc {reader}\n")
    lines = result.stderr.splitlines()
    assert lines[0] == (
        f'"{reader}" holds a token of the maker\'s, but another program has the reader to itself (the PC/SC service '
        "reports it in exclusive use): no other program reaches the token until that one lets go.")
    assert names_program(lines[1], f"scdaemon (PID {pid})")
    # The simulated keys' pcscd and simulator run outside this suite's user namespace: hidden from it.
    rest = lines[3:] if hidden_processes(lines[2]) else lines[2:]
    assert rest[:len(SCDAEMON_WAYS_OUT) + 1] == [USUAL_HOLDER.format(runs=f" It runs here: scdaemon (PID {pid}).")] \
        + SCDAEMON_WAYS_OUT
    # No USB key either: what stands in the way of one follows; nothing is said of readers without a token.
    assert rest[len(SCDAEMON_WAYS_OUT) + 1].startswith("No USB key of the maker's")
    assert "No reader holds a token" not in result.stderr


def test_a_reader_held_by_a_program_out_of_sight_is_still_named_as_held(
        system: FakeSystem, control: ControlClient) -> None:
    program = control.start_other_program({"kind": "pcscExclusive", "slot": token_slot(control, 3330003)})
    try:
        result = run_find_keys(system.root, pcsc_socket=None)
    finally:
        control.stop_other_program(program["id"])

    reader = visible(reader_of(control, 3330003))
    assert (result.returncode, result.stdout) == (NO_KEY_USABLE, f"held pcsc {reader}\n")
    lines = result.stderr.splitlines()
    # The holder, the simulated keys' process, is named only where this user may look into it: outside a
    # user namespace of this suite's own (as root in a chroot).
    holder = control.environment()["simulatorPid"]
    if may_look_into(holder):
        assert names_program(lines[1], f"(PID {holder})")
    else:
        assert lines[1] == f"None of the processes user {USER} can look into uses the PC/SC service."
        assert hidden_processes(lines[2])
    usual_holder = lines.index(USUAL_HOLDER.format(runs=""))
    assert lines[usual_holder + 1:usual_holder + 1 + len(SCDAEMON_WAYS_OUT)] == SCDAEMON_WAYS_OUT


def test_a_token_shared_with_another_program_is_ready_with_a_note(system: FakeSystem, control: ControlClient) -> None:
    reader = visible(reader_of(control, 3330003))
    with pcsc_client("pcsc_scan", "shared", token_slot(control, 3330003)) as pid:
        result = run_find_keys(system.root, pcsc_socket=None)

    assert (result.returncode, result.stdout) == (READY, f"ready pcsc {reader}\n")
    lines = result.stderr.splitlines()
    assert lines[0] == (
        f'"{reader}" holds a token of the maker\'s that another program uses as well: while that program keeps the '
        "card in a transaction, plovrin-credman waits for it, within its time limits.")
    assert names_program(lines[1], f"pcsc_scan (PID {pid})")
    assert "scdaemon" not in result.stderr        # a shared reader is no scdaemon's


def test_a_reader_without_the_makers_token_held_by_another_program_is_no_concern(
        system: FakeSystem, control: ControlClient) -> None:
    with pcsc_client("scdaemon", "exclusive", token_slot(control, 1110001)):
        result = run_find_keys(system.root, pcsc_socket=None)

    assert (result.returncode, result.stdout, result.stderr) == (
        READY, f"ready pcsc {visible(reader_of(control, 3330003))}\n", "")
