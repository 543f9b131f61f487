"""The trace on request: with FIDO_DEBUG set, every state entered and every failure with its
cause go to standard error, beside libfido2's own log, and never a PIN; without it, nothing."""

from __future__ import annotations

import re
import shutil
import tempfile
from pathlib import Path

from console_session import NORMAL_END, ConsoleSession
from key_sets import PIN, KeySet, reader_name
from screens import (LISTING_PIN_PROMPT, UNKNOWN_ERROR, after_input, authentication_failed, device_list,
                     selected_device, wrong_pin)

KEYS = KeySet("two_per_transport.json")
WRONG_PIN = "135799"


def run_with_trace(build_dir: Path, dialogue, traced: bool = True) -> str:
    """Runs `dialogue(console)` beside the keys, with the program's standard error in a file, and
    FIDO_DEBUG set when `traced`; what the program wrote to standard error."""
    workdir = Path(tempfile.mkdtemp(prefix="e2e-"))
    trace = workdir / "trace.log"
    session = ConsoleSession.beside_keys(KEYS.path, workdir, build_dir, traced=traced,
                                         wrapper=("sh", "-c", f'exec "$0" 2>"{trace}"'))
    try:
        dialogue(session)
        return trace.read_text()
    finally:
        session.close()
        shutil.rmtree(workdir, ignore_errors=True)


def between(trace: str, first: str, last: str) -> str:
    start = trace.index(first)
    return trace[start:trace.index(last, start)]


def pull_the_key_at_the_pin_prompt(console) -> None:
    console.read_screen()
    assert console.command("1") == after_input(selected_device(301) + LISTING_PIN_PROMPT)
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(7))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    console.control.unplug(console.key_id(301))
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_without_fido_debug_standard_error_stays_empty(build_dir):
    # The same dialogue, its screens checked as they come: only the switch differs.
    assert run_with_trace(build_dir, pull_the_key_at_the_pin_prompt, traced=False) == ""


def test_the_trace_names_the_cause_behind_unknown_error_and_never_holds_a_pin(build_dir):
    trace = run_with_trace(build_dir, pull_the_key_at_the_pin_prompt)

    lines = trace.splitlines()
    assert lines[0] == "plovrin-credman: Enter state machine"
    assert lines[-1] == "plovrin-credman: Exit state machine"
    # The wrong PIN, by libfido2's name of the key's answer.
    wrong = between(trace, " --> GetCredentials", " --> WrongPinCredEnum")
    assert "failure: fido_credman_get_dev_rp: FIDO_ERR_PIN_INVALID" in wrong
    # libfido2's own steps are there too: the key's status byte for a wrong PIN (0x31).
    assert "plovrin-credman: libfido2: cbor_parse_reply: blob[0]=0x31" in wrong
    # Behind "Unknown error.": the key's node has gone. The identity check
    # reads the serial number first; opening the node says why it failed.
    pulled = between(trace, " --> GetCredentials", " --> AuthFail")
    pulled = pulled[pulled.rindex(" --> GetCredentials"):]
    assert re.search(r"failure: hid_open_path \S+: No such device or address", pulled)
    assert "failure: HidInterface::openDevice: unable to open the vendor channel" in pulled
    for pin in (PIN, WRONG_PIN):
        assert pin not in trace


def test_the_trace_names_a_node_the_user_may_not_open(build_dir):
    # libfido2 lists only the nodes it can open; its own log says why it passed this one over.
    def list_a_key_that_cannot_be_opened(console) -> None:
        assert console.read_screen().startswith("Enter a number")
        console.control.remove(console.key_id(302))
        console.control.add(dict(KEYS.key(302), faults={"nodeAccessDenied": True}))
        listed = device_list(KEYS.line(serial) for serial in (301, 303, 401, 402))
        assert console.command("U") == after_input(listed)
        assert console.command("E") == "\n"
        assert console.finish() == NORMAL_END

    trace = run_with_trace(build_dir, list_a_key_that_cannot_be_opened)
    listing = trace[trace.rindex(" --> EnumDevices"):]
    assert re.search(r"plovrin-credman: libfido2: fido_hid_unix_open: open \S+hidraw\d+: Permission denied", listing)


def test_the_trace_names_a_tokens_vanished_reader(build_dir):
    def remove_the_reader_at_the_pin_prompt(console) -> None:
        console.read_screen()
        assert console.command("4") == after_input(selected_device(401) + LISTING_PIN_PROMPT)
        entry = next(reader["entry"] for reader in console.control.readers() if reader["slot"] == 0)
        console.control.remove_reader(entry)
        assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
        assert console.command("E") == "\n"
        assert console.finish() == NORMAL_END

    trace = run_with_trace(build_dir, remove_the_reader_at_the_pin_prompt)
    failed = between(trace, " --> GetCredentials", " --> AuthFail")
    assert "failure: listPcscReaders: the reader has gone" in failed
    assert PIN not in trace


def test_the_trace_names_a_reader_another_program_holds_and_a_refused_selection(build_dir):
    # Token 401's reader is kept by another program for good; token 402's card refuses the
    # selection of its FIDO applet. Both are left out; the trace says why, with the library's
    # text and the card's status word.
    def list_beside_them(console) -> None:
        console.read_screen()
        console.control.start_other_program({"kind": "pcscExclusive", "slot": 0, "holdMs": None})
        console.control.set(console.key_id(402), faults={"selectStatusWord": 0x6985})
        listed = device_list(KEYS.line(serial) for serial in (301, 302, 303))
        assert console.command("U") == after_input(listed)
        assert console.command("E") == "\n"
        assert console.finish() == NORMAL_END

    trace = run_with_trace(build_dir, list_beside_them)
    listing = trace[trace.rindex(" --> EnumDevices"):]
    held, refusing = reader_name(0), reader_name(1)
    assert f"plovrin-credman: {held}: another program holds the reader exclusively (sharing violation); " \
           "trying again within" in listing
    assert f"failure: {held}: still another program holds the reader exclusively (sharing violation) " \
           "at the deadline" in listing
    # The last try either meets the holder once more or is still on its way at the deadline.
    assert "failure: SCardConnect: Sharing violation." in listing \
        or "failure: SCardConnect: Command timeout." in listing
    assert f"plovrin-credman: {refusing}: APDU 00 a4 04 00, 14 bytes -> 2 bytes, status word 6985" in listing
    assert "failure: the card refuses the FIDO applet's selection: status word 6985" in listing
    # libfido2's own lines beside the tool's.
    assert "plovrin-credman: libfido2: run_manifest: found 3 hid devices" in listing
