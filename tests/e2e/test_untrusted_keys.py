"""Keys written by others: what they answer, how slowly, and what they announce bound what the
user waits for as a whole, never the tool's size, and never crash it."""

from __future__ import annotations

import time

from console_session import NORMAL_END
from key_sets import PIN, KeySet, key_line
from screens import (LISTING_PIN_PROMPT, UNKNOWN_ERROR, after_input, authentication_failed, device_list,
                     selected_device)

NO_KEYS = KeySet("no_keys.json")
UNANSWERING = KeySet("unanswering.json")

# The bounds the README states, and what a busy machine may add to them in a test.
KEY_LISTING_LIMIT = 2.0
CREDENTIAL_LISTING_LIMIT = 30.0
SLACK = 5.0

AAGUID = "5a656c76612d706c6f7672696e2d0a0b"


def maker_key(serial: int, **fields) -> dict:
    return {"transport": "hid", "vendorId": "maker", "product": "PlovrinMFA", "serial": serial,
            "firmwareVersion": 7, "aaguid": AAGUID, "pin": PIN, **fields}


def maker_token(slot: int, serial: int, **fields) -> dict:
    return {"transport": "pcsc", "slot": slot, "atrName": "maker", "serial": serial, "firmwareVersion": 7,
            "aaguid": AAGUID, "pin": PIN, **fields}


def eventually(condition, within: float = SLACK) -> bool:
    """Whether `condition` holds within `within` seconds: a thread ends a moment after its last call."""
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def test_keys_that_answer_each_command_just_inside_its_own_limit_are_left_out_in_time(start_console):
    # Each of these answers every command in 1.5 s, inside what one call of the key list may take:
    # the whole of a key's part is what is bounded, and theirs overruns it.
    slow = {"getInfo": 1500, "clientPin": 1500, "vendor": 1500}
    console = start_console(NO_KEYS)
    console.read_screen()
    fast = maker_key(1001)
    for key in (fast, maker_key(1002, latencyMs=slow), maker_token(0, 2001, latencyMs=slow),
                maker_token(1, 2002, latencyMs=slow)):
        console.control.add(key)

    screen, elapsed = timed(lambda: console.command("U"))

    assert screen == after_input(device_list([key_line(fast)]))
    assert elapsed < 3 * KEY_LISTING_LIMIT + SLACK, elapsed
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_a_listing_that_answers_each_command_just_inside_its_own_limit_ends_at_the_listing_bound(start_console):
    # Three relying parties of three credentials, at 9.5 s a credential-management command: each
    # call would be within its own limit, and the listing would take minutes.
    credentials = [{"rpId": f"rp{rp}.example", "userId": f"0{rp}0{n}", "userName": f"user{n}",
                    "credentialId": f"{rp:02x}{n:02x}" * 8} for rp in range(3) for n in range(3)]
    console = start_console(NO_KEYS, timeout=CREDENTIAL_LISTING_LIMIT + 2 * SLACK)
    console.read_screen()
    key = maker_key(1003, credentials=credentials, latencyMs={"credMgmt": 9500})
    console.control.add(key)
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(1003) + LISTING_PIN_PROMPT)

    screen, elapsed = timed(lambda: console.pin(PIN))

    assert screen == after_input(authentication_failed(UNKNOWN_ERROR))
    assert elapsed < CREDENTIAL_LISTING_LIMIT + SLACK, elapsed
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_updates_beside_a_reader_another_client_keeps_leave_no_thread_behind(start_console):
    console = start_console(UNANSWERING)
    answering = [702, 803, 804]
    assert console.read_screen() == device_list(UNANSWERING.line(serial) for serial in answering)
    assert console.program_threads() == 1

    console.control.hold_reader(2)
    for _ in range(5):
        assert console.command("U") == after_input(device_list(UNANSWERING.line(serial) for serial in (702, 804)))
    # At most the one call the tool gave up on, waiting for the reader in the PC/SC service.
    assert console.program_threads() <= 2

    console.control.release_reader(2)
    assert console.command("U") == after_input(device_list(UNANSWERING.line(serial) for serial in answering))
    assert eventually(lambda: console.program_threads() == 1)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_another_makers_card_is_sent_nothing(start_console):
    console = start_console(NO_KEYS)
    console.read_screen()
    foreign = console.control.add(maker_token(0, 2003, atrName=None))
    token = maker_token(1, 2004)
    console.control.add(token)
    assert console.command("U") == after_input(device_list([key_line(token)]))
    assert console.control.stats(foreign["id"])["apdus"] == 0
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
