"""Wrong PINs, blocked PINs and keys pulled out, at listing and at deletion, over HID and PC/SC."""

from __future__ import annotations

from typing import Optional

import pytest

from console_session import NORMAL_END
from key_sets import PIN, KeySet, key_by_serial
from screens import (AUTH_BLOCKED, DELETION_PIN_PROMPT, DELETION_REPORT, LISTING_PIN_PROMPT, PIN_BLOCKED,
                     PROMPT, UNKNOWN_ERROR, WRONG_COMMAND, after_input, authentication_failed, credential_list,
                     device_list, selected_device, wrong_pin)

KEYS = KeySet("pin_retries.json")
WRONG_PIN = "135799"

# Per transport, keys whose PIN counters stand at 8, 3, 2 and 1, then one more at 1 that follows
# CTAP 2.0: it answers the wrong PIN that empties its counter as wrong, not as blocked, so that the
# wrong-PIN screen shows 0 attempts. Listed in this order.
LISTED = [501, 502, 503, 504, 505, 601, 602, 603, 604, 605]
FULL, THREE, TWO, ONE, ONE_CTAP_2_0 = 0, 1, 2, 3, 4
TRANSPORTS = pytest.mark.parametrize("keys", [LISTED[:5], LISTED[5:]], ids=["hid", "pcsc"])


def number_of(serial: int) -> str:
    return str(LISTED.index(serial) + 1)


def key_list(statuses: Optional[dict[int, str]] = None, absent: Optional[int] = None) -> str:
    statuses = statuses or {}
    return device_list(KEYS.line(serial, statuses.get(serial, "ok")) for serial in LISTED if serial != absent)


def choose(console, serial: int) -> None:
    assert console.command(number_of(serial)) == after_input(selected_device(serial) + LISTING_PIN_PROMPT)


def retries_left(console) -> dict[int, int]:
    return {key["serial"]: key["pinRetries"] for key in console.final_state()["keys"]}


@TRANSPORTS
def test_wrong_pin_at_listing_tells_the_attempts_left_and_t_asks_again(start_console, keys):
    console = start_console(KEYS)
    assert console.read_screen() == key_list()

    choose(console, keys[FULL])
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(7))
    for line, answer in [("1", ""), ("F", WRONG_COMMAND), ("A", WRONG_COMMAND)]:
        assert console.command(line) == answer + PROMPT, line
    assert console.command("t") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(KEYS.credentials(keys[FULL])))
    assert console.command("B") == after_input(key_list())

    for key, left in [(keys[THREE], 2), (keys[TWO], 1)]:
        choose(console, key)
        assert console.pin(WRONG_PIN) == after_input(wrong_pin(left)), key
        assert console.command("b") == after_input(key_list()), key
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    left = retries_left(console)
    assert [left[key] for key in keys] == [8, 2, 1, 1, 1]


@TRANSPORTS
def test_the_last_attempt_blocks_the_pin_and_the_key_is_then_listed_as_blocked(start_console, keys):
    console = start_console(KEYS)
    console.read_screen()
    choose(console, keys[ONE])
    assert console.pin(WRONG_PIN) == after_input(authentication_failed(PIN_BLOCKED))
    for line, answer in [("1", ""), ("T", WRONG_COMMAND), ("U", WRONG_COMMAND)]:
        assert console.command(line) == answer + PROMPT, line

    blocked = key_list({keys[ONE]: "pin-blocked"})
    assert console.command("B") == after_input(blocked)
    assert console.command(number_of(keys[ONE])) == after_input(selected_device(keys[ONE], "pin-blocked") + blocked)
    assert console.command("e") == "\n"
    assert console.finish() == NORMAL_END
    assert retries_left(console)[keys[ONE]] == 0


@TRANSPORTS
def test_a_wrong_pin_that_leaves_no_attempt_shows_0_attempts_and_then_the_pin_is_blocked(start_console, keys):
    console = start_console(KEYS)
    console.read_screen()
    choose(console, keys[ONE_CTAP_2_0])
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(0))   # "Incorrect PIN! 0 attempt left."
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(authentication_failed(PIN_BLOCKED))
    assert console.command("B") == after_input(key_list({keys[ONE_CTAP_2_0]: "pin-blocked"}))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert retries_left(console)[keys[ONE_CTAP_2_0]] == 0


@TRANSPORTS
def test_three_wrong_pins_in_a_row_block_the_key_until_it_is_plugged_in_again(start_console, keys):
    console = start_console(KEYS)
    console.read_screen()
    choose(console, keys[FULL])
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(7))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(6))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(WRONG_PIN) == after_input(authentication_failed(AUTH_BLOCKED))

    # Even the right PIN is refused until the key is powered again.
    assert console.command("B") == after_input(key_list())
    choose(console, keys[FULL])
    assert console.pin(PIN) == after_input(authentication_failed(AUTH_BLOCKED))

    console.control.replug(console.key_id(keys[FULL]))
    assert console.command("B") == after_input(key_list())
    choose(console, keys[FULL])
    assert console.pin(PIN) == after_input(credential_list(KEYS.credentials(keys[FULL])))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert retries_left(console)[keys[FULL]] == 8


@TRANSPORTS
def test_wrong_pin_at_deletion_asks_the_deletion_pin_again(start_console, keys):
    credentials = KEYS.credentials(keys[FULL])
    console = start_console(KEYS)
    console.read_screen()
    choose(console, keys[FULL])
    assert console.pin(PIN) == after_input(credential_list(credentials))
    assert console.command("1") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(7))
    assert console.command("t") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    key = key_by_serial(console.final_state(), keys[FULL])
    assert (key["pinRetries"], key["credentials"]) == (8, [])


@TRANSPORTS
def test_a_key_pulled_out_at_the_pin_prompt_fails_with_unknown_error(start_console, keys):
    console = start_console(KEYS)
    console.read_screen()
    choose(console, keys[FULL])
    console.control.unplug(console.key_id(keys[FULL]))
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert console.command("B") == after_input(key_list(absent=keys[FULL]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert retries_left(console)[keys[FULL]] == 8


def put_another_key_in_place_of(console, serial: int) -> int:
    """Takes the key out and puts a key of the maker's with the same PIN in its place (the same
    hidraw node, or the same reader); returns the newcomer's id."""
    listed = KEYS.key(serial)
    console.control.remove(console.key_id(serial))
    newcomer = {field: value for field, value in listed.items() if field != "pinRetries"}
    newcomer["serial"] = 999
    return console.control.add(newcomer)["id"]


def pin_or_credential_commands(console, key_id: int) -> dict:
    counts = console.control.stats(key_id)["ctap"]
    return {name: count for name, count in counts.items()
            if name.startswith(("credMgmt.", "clientPin.getPin"))}


@TRANSPORTS
def test_another_key_put_in_place_of_the_selected_one_gets_no_pin_and_loses_nothing(start_console, keys):
    credentials = KEYS.credentials(keys[FULL])
    console = start_console(KEYS)
    console.read_screen()

    # At the listing PIN prompt.
    choose(console, keys[FULL])
    newcomer = put_another_key_in_place_of(console, keys[FULL])
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert pin_or_credential_commands(console, newcomer) == {}

    # At the deletion PIN prompt, with the list read from the key that was selected.
    console.control.remove(newcomer)
    original = dict(KEYS.key(keys[FULL]))
    console.control.add(original)
    assert console.command("B") == after_input(key_list())
    choose(console, keys[FULL])
    assert console.pin(PIN) == after_input(credential_list(credentials))
    assert console.command("1") == after_input(DELETION_PIN_PROMPT)
    newcomer = put_another_key_in_place_of(console, keys[FULL])
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert pin_or_credential_commands(console, newcomer) == {}
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    key = key_by_serial(console.final_state(), 999)
    assert (key["pinRetries"], len(key["credentials"])) == (8, len(credentials))
