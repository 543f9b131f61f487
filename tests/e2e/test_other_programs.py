"""Other programs of the desktop beside the tool: a reader another client has to itself (as GnuPG's
scdaemon keeps one), a USB key another client keeps busy (a browser waiting for a touch, an agent
polling), a card reset by another client, a reader swapped under the tool. The tool waits for them
within its bounds, never spends a PIN attempt on a wait, and never sends anything to another card."""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from console_session import NORMAL_END, REPO_ROOT, ConsoleSession, wait_until
from key_sets import PIN, KeySet, key_line
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, EMPTY_DEVICE_LIST, LISTING_PIN_PROMPT, UNKNOWN_ERROR,
                     after_input, authentication_failed, credential_list, device_list, selected_device, wrong_pin)

DEMO_DIR = REPO_ROOT / "tests" / "equipment" / "keys"
# The demo's keys with this suite's PIN: the demo's own PIN is part of a serial number on the screen.
DEMO_KEYS = json.loads((DEMO_DIR / "demo.json").read_text())
for _key in DEMO_KEYS["keys"]:
    _key["pin"] = PIN
DEMO_USB_KEY, DEMO_TOKEN = 1234567, 7654321      # key ids 0 and 1, the token in reader slot 0
FIND_KEYS = REPO_ROOT / "scripts" / "find-keys"
NO_KEYS = KeySet("no_keys.json")

# The bounds the README states, and what a busy machine may add to them in a test.
KEY_LISTING_LIMIT = 2.0
CREDENTIAL_LISTING_LIMIT = 30.0
SLACK = 5.0
RUNNER_START_LIMIT = 30.0          # the simulated keys' start before the tool runs

# Another program that keeps the demo token's reader for itself, or the demo USB key busy with a request
# waiting for a touch: until it is stopped.
TAKES_THE_READER = {"kind": "pcscExclusive", "slot": 0}
WAITS_FOR_A_TOUCH = {"kind": "hidBusy", "key": 0, "mode": "transaction"}

AAGUID = "5a656c76612d706c6f7672696e2d0a0c"
CREDENTIALS = [
    {"rpId": "example.com", "userId": "0a0b", "userName": "bob", "displayName": "Bob",
     "credentialId": "0102030405060708"},
    {"rpId": "example.org", "userId": "0a0c", "userName": "eve", "displayName": "Eve",
     "credentialId": "1112131415161718"},
]


def demo_keys(tmp_path: Path, other_programs: list[dict]) -> KeySet:
    """The demo's keys, with other programs that run from before the tool starts."""
    path = tmp_path / "demo.json"
    path.write_text(json.dumps({**DEMO_KEYS, "otherPrograms": other_programs}))
    return KeySet(path.name, tmp_path)


def demo_list(*serials: int) -> str:
    keys = KeySet("demo.json", DEMO_DIR)
    return device_list(keys.line(serial) for serial in serials)


def demo_credentials(serial: int) -> list[dict]:
    return next(key["credentials"] for key in DEMO_KEYS["keys"] if key["serial"] == serial)


def maker_key(serial: int, **fields) -> dict:
    return {"transport": "hid", "vendorId": "maker", "product": "PlovrinMFA", "serial": serial,
            "firmwareVersion": 7, "aaguid": AAGUID, "pin": PIN, "credentials": CREDENTIALS, **fields}


def maker_token(slot: int, serial: int, **fields) -> dict:
    return {"transport": "pcsc", "slot": slot, "atrName": "maker", "serial": serial, "firmwareVersion": 7,
            "aaguid": AAGUID, "pin": PIN, "credentials": CREDENTIALS, **fields}


def another_makers_card(slot: int, serial: int) -> dict:
    """A card whose answer-to-reset is not the maker's (a bank card, say); it would answer FIDO if asked."""
    card = maker_token(slot, serial)
    del card["atrName"]
    return card


def started(console: ConsoleSession) -> float:
    """Waits until the runner has started the tool; the moment it is seen running."""
    assert wait_until(lambda: console.program_pid is not None, RUNNER_START_LIMIT)
    return time.monotonic()


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def listed(console: ConsoleSession, program_id: int) -> dict:
    """Another program as the simulated keys list it now."""
    return next(program for program in console.control.other_programs() if program["id"] == program_id)


def pin_retries(console: ConsoleSession, serial: int) -> int:
    return console.control.key_state(console.key_id(serial))["pinRetries"]


# --- another program holds a key for a moment: nothing is lost ---------------------------------------

@pytest.mark.parametrize("program, hold", [(TAKES_THE_READER, 0.3), (TAKES_THE_READER, 1.0), (WAITS_FOR_A_TOUCH, 1.0)],
                         ids=["reader-0.3s", "reader-1s", "usb-key-1s"])
def test_a_key_another_program_holds_as_the_tool_starts_is_listed_and_serves_the_dialogue(
        start_console, tmp_path, program, hold):
    console = start_console(demo_keys(tmp_path, [program]))
    started(console)
    time.sleep(hold)
    console.control.stop_other_program(0)

    assert console.read_screen() == demo_list(DEMO_USB_KEY, DEMO_TOKEN)
    held = DEMO_USB_KEY if program is WAITS_FOR_A_TOUCH else DEMO_TOKEN
    assert console.command("1" if held == DEMO_USB_KEY else "2") == after_input(
        selected_device(held) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(demo_credentials(held)))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


# Where the other program takes the key for a second: at the key list (the device check after the
# number), at the listing's PIN prompt (the listing), at the deletion's PIN prompt (the deletion).
MOMENTS = ["device check", "listing", "deletion"]
HOLDS_FOR_A_SECOND = {
    "pcsc": {"kind": "pcscExclusive", "holdMs": 1000},
    "hid": {"kind": "hidBusy", "mode": "transaction", "holdMs": 1000},    # touched after a second
}


def console_with_key(start_console, transport: str, serial: int):
    """The tool beside one key of the maker's, listed; the key, and another program that takes it for a second
    (started, it returns once it holds the key)."""
    key = maker_token(0, serial) if transport == "pcsc" else maker_key(serial)
    console = start_console(NO_KEYS)
    console.read_screen()
    key_id = console.control.add(key)["id"]
    program = dict(HOLDS_FOR_A_SECOND[transport], **({"slot": 0} if transport == "pcsc" else {"key": key_id}))
    return console, key, lambda: console.control.start_other_program(program)


@pytest.mark.parametrize("transport", ["pcsc", "hid"])
@pytest.mark.parametrize("moment", MOMENTS)
def test_a_key_another_program_takes_for_a_second_loses_nothing(start_console, transport, moment):
    console, key, take_for_a_second = console_with_key(start_console, transport, 901)

    assert console.command("U") == after_input(device_list([key_line(key)]))
    if moment == "device check":
        take_for_a_second()
    assert console.command("1") == after_input(selected_device(901) + LISTING_PIN_PROMPT)
    if moment == "listing":
        take_for_a_second()
    assert console.pin(PIN) == after_input(credential_list(CREDENTIALS))
    assert console.command("1") == after_input(DELETION_PIN_PROMPT)
    if moment == "deletion":
        take_for_a_second()
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert [credential["credentialId"] for credential in console.final_state()["keys"][0]["credentials"]] == \
        [CREDENTIALS[1]["credentialId"]]


@pytest.mark.parametrize("transport", ["pcsc", "hid"])
def test_a_wrong_pin_while_another_program_takes_the_key_costs_one_attempt(start_console, transport):
    console, key, take_for_a_second = console_with_key(start_console, transport, 908)
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(908) + LISTING_PIN_PROMPT)

    take_for_a_second()
    assert console.pin("135799") == after_input(wrong_pin(7))
    assert pin_retries(console, 908) == 7
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


# --- another program holds a key for good: the bounds hold ----------------------------------------------

def find_keys_beside(console: ConsoleSession, build_dir: Path, tmp_path: Path) -> subprocess.CompletedProcess:
    """scripts/find-keys as the user runs it, with the simulated keys' PC/SC service (and no hidraw node)."""
    environment = dict(os.environ, PCSCLITE_CSOCK_NAME=console.control.environment()["PCSCLITE_CSOCK_NAME"],
                       PLOVRIN_TEST_ROOT=str(tmp_path / "no-system"))
    return subprocess.run([str(FIND_KEYS), "--build-dir", str(build_dir)], env=environment, capture_output=True,
                          text=True, timeout=60)


def test_a_reader_held_for_good_leaves_the_token_out_in_time_and_find_keys_names_the_holder(
        start_console, tmp_path, build_dir):
    console = start_console(demo_keys(tmp_path, [TAKES_THE_READER]))
    start = started(console)

    assert console.read_screen() == demo_list(DEMO_USB_KEY)
    assert time.monotonic() - start < KEY_LISTING_LIMIT + SLACK
    screen, elapsed = timed(lambda: console.command("U"))
    assert screen == after_input(demo_list(DEMO_USB_KEY))
    assert elapsed < KEY_LISTING_LIMIT + SLACK

    found = find_keys_beside(console, build_dir, tmp_path)
    assert (found.returncode, found.stdout) == (3, "held pcsc Virtual PCD A 00 00\n")
    said = found.stderr.splitlines()
    assert said[0] == ('"Virtual PCD A 00 00" holds a token of the maker\'s, but another program has the reader to '
                       "itself (the PC/SC service reports it in exclusive use): no other program reaches the token "
                       "until that one lets go.")
    # The holder here is the simulated keys' process, a program of this user.
    assert said[1].startswith("Programs using the PC/SC service, of the processes user ")
    assert f"(PID {console.control.environment()['simulatorPid']})" in said[1]
    ways_out = said.index("    gpgconf --kill scdaemon")
    assert said[ways_out - 1].startswith("GnuPG's scdaemon, the usual holder, keeps a reader to itself")
    assert said[ways_out + 2:ways_out + 4] == [
        "    pcsc-shared     it shares the reader with other programs",
        "    disable-ccid    it leaves USB readers to the PC/SC service instead of driving them itself"]

    # The USB key beside it serves the whole dialogue.
    assert console.command("1") == after_input(selected_device(DEMO_USB_KEY) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(demo_credentials(DEMO_USB_KEY)))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_a_usb_key_kept_busy_back_to_back_is_listed_and_serves_the_listing(start_console, tmp_path):
    # Another program asks the key for its information again and again, each answered in 300 ms; the
    # key refuses every other program meanwhile, and is free only between two of its requests.
    key = maker_key(902, latencyMs={"getInfo": 300})
    path = tmp_path / "busy.json"
    path.write_text(json.dumps({"readers": 0, "keys": [key],
                                "otherPrograms": [{"kind": "hidBusy", "key": 0, "mode": "backToBack"}]}))
    console = start_console(KeySet(path.name, tmp_path), timeout=CREDENTIAL_LISTING_LIMIT + 2 * SLACK)

    assert console.read_screen() == device_list([key_line(key)])
    assert console.command("1") == after_input(selected_device(902) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(CREDENTIALS))
    assert console.control.stats(0)["channelBusy"] > 0         # the tool did meet the other program
    assert pin_retries(console, 902) == 8
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_a_request_held_beyond_the_listing_bound_ends_in_unknown_error_in_time_with_no_attempt_spent(
        start_console):
    console = start_console(NO_KEYS, timeout=CREDENTIAL_LISTING_LIMIT + 2 * SLACK)
    console.read_screen()
    key = maker_key(903)
    key_id = console.control.add(key)["id"]
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(903) + LISTING_PIN_PROMPT)

    # A browser's request waits for a touch for longer than the listing may take.
    program = console.control.start_other_program(
        {"kind": "hidBusy", "key": key_id, "mode": "transaction", "holdMs": int(2 * CREDENTIAL_LISTING_LIMIT * 1000)})
    screen, elapsed = timed(lambda: console.pin(PIN))
    assert screen == after_input(authentication_failed(UNKNOWN_ERROR))
    assert elapsed < CREDENTIAL_LISTING_LIMIT + SLACK
    assert pin_retries(console, 903) == 8

    # Once the page is closed the key serves again.
    console.control.stop_other_program(program["id"])
    assert console.command("B") == after_input(device_list([key_line(key)]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


# --- a card reset, a reader swapped -------------------------------------------------------------------

def test_a_card_reset_by_another_program_during_a_listing_does_no_harm(start_console):
    token = maker_token(0, 904, latencyMs={"credMgmt": 200})
    console = start_console(NO_KEYS)
    console.read_screen()
    console.control.add(token)
    assert console.command("U") == after_input(device_list([key_line(token)]))
    assert console.command("1") == after_input(selected_device(904) + LISTING_PIN_PROMPT)

    program = console.control.start_other_program({"kind": "pcscReset", "slot": 0, "delayMs": 100})
    assert console.pin(PIN) == after_input(credential_list(CREDENTIALS))
    assert wait_until(lambda: listed(console, program["id"])["resets"] == 1)
    assert pin_retries(console, 904) == 8
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


@pytest.mark.parametrize("swap", ["reordered", "same name"])
def test_a_reader_swapped_between_the_key_list_and_the_open_sends_nothing_to_the_other_card(start_console, swap):
    token = maker_token(0, 905)
    console = start_console(NO_KEYS)
    console.read_screen()
    console.control.add(token)
    second_entry = console.control.add_reader("Virtual PCD B")[-1]["entry"]
    other_cards = [console.control.add(another_makers_card(2, 906))["id"]]
    assert console.command("U") == after_input(device_list([key_line(token)]))

    if swap == "reordered":
        # The token's reader moves to the back, the other card's reader takes its place (slot 0).
        console.control.reorder_readers([second_entry, 0])
    else:
        # The token's reader is pulled out; a reader of the same make, so of the same name, comes in its
        # place with another card in it.
        console.control.remove_reader(0)
        console.control.add_reader("Virtual PCD A", position=0)
        other_cards.append(console.control.add(another_makers_card(0, 907))["id"])
    for card in other_cards:
        console.control.reset_stats(card)

    screen = console.command("1")
    if swap == "same name":
        assert screen == after_input(selected_device(905, "unknown-error") + EMPTY_DEVICE_LIST)
    else:
        # The token is followed to its reader, or given up: either way the other card is sent nothing.
        gave_up = after_input(selected_device(905, "unknown-error") + device_list([key_line(token)]))
        assert screen in (after_input(selected_device(905) + LISTING_PIN_PROMPT), gave_up)
        if screen == gave_up:
            assert console.command("1") == after_input(selected_device(905) + LISTING_PIN_PROMPT)
        assert console.pin(PIN) == after_input(credential_list(CREDENTIALS))
    assert [console.control.stats(card)["apdus"] for card in other_cards] == [0] * len(other_cards)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
