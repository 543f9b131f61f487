"""Credential lists, deletion and the way back, over HID and PC/SC, checked against the keys' final state."""

from __future__ import annotations

import pytest

from console_session import NORMAL_END
from key_sets import PIN, KeySet, key_by_serial
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, EMPTY_CREDENTIAL_LIST, INVALID_CREDENTIAL_NUMBER,
                     LISTING_PIN_PROMPT, PROMPT, WRONG_COMMAND, after_input, credential_list, device_list,
                     selected_device)

KEYS = KeySet("two_per_transport.json")
LISTED = [301, 302, 303, 401, 402]          # the key list's order
KEY_LIST = device_list(KEYS.line(serial) for serial in LISTED)

# Per transport: a key with five credentials over three relying parties, and a key with one.
TRANSPORTS = pytest.mark.parametrize("many, one", [(301, 302), (401, 402)], ids=["hid", "pcsc"])


def number_of(serial: int) -> str:
    return str(LISTED.index(serial) + 1)


def credential_ids(credentials: list[dict]) -> list[str]:
    return [credential["credentialId"] for credential in credentials]


def assert_only_deleted(state: dict, deleted: dict[int, list[str]]) -> None:
    """Every key holds what its key file gave it, less the credentials deleted from it; no PIN was wasted."""
    for serial in LISTED:
        key = key_by_serial(state, serial)
        kept = [cid for cid in credential_ids(KEYS.credentials(serial)) if cid not in deleted.get(serial, [])]
        assert credential_ids(key.get("credentials", [])) == kept, serial
        assert key["pinRetries"] == 8, serial


@TRANSPORTS
def test_listing_showing_full_ids_deleting_and_listing_again(start_console, many, one):
    credentials = KEYS.credentials(many)
    console = start_console(KEYS)
    assert console.read_screen() == KEY_LIST
    assert console.command(number_of(many)) == after_input(selected_device(many) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(credentials))

    for line, answer in [("0", INVALID_CREDENTIAL_NUMBER), ("6", INVALID_CREDENTIAL_NUMBER),
                         ("01", INVALID_CREDENTIAL_NUMBER), ("T", WRONG_COMMAND), ("", "")]:
        assert console.command(line) == answer + PROMPT, line
    assert console.command("F") == after_input(credential_list(credentials, full=True))
    for line, answer in [("f", WRONG_COMMAND), ("6", INVALID_CREDENTIAL_NUMBER)]:
        assert console.command(line) == answer + PROMPT, line

    assert console.command("2") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    for line, answer in [("1", ""), ("F", WRONG_COMMAND)]:
        assert console.command(line) == answer + PROMPT, line
    assert console.command("a") == after_input(selected_device(many) + LISTING_PIN_PROMPT)
    remaining = credentials[:1] + credentials[2:]
    assert console.pin(PIN) == after_input(credential_list(remaining))

    assert console.command("B") == after_input(KEY_LIST)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert_only_deleted(console.final_state(), {many: [credentials[1]["credentialId"]]})


@TRANSPORTS
def test_deleting_the_last_credential_leaves_the_empty_list(start_console, many, one):
    credential = KEYS.credentials(one)
    console = start_console(KEYS)
    console.read_screen()
    assert console.command(number_of(one)) == after_input(selected_device(one) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(credential))
    assert console.command("2") == INVALID_CREDENTIAL_NUMBER + PROMPT
    assert console.command("1") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    assert console.command("A") == after_input(selected_device(one) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(EMPTY_CREDENTIAL_LIST)

    for line, answer in [("1", ""), ("F", WRONG_COMMAND), ("A", WRONG_COMMAND)]:
        assert console.command(line) == answer + PROMPT, line
    assert console.command("b") == after_input(KEY_LIST)
    assert console.command("e") == "\n"
    assert console.finish() == NORMAL_END
    assert_only_deleted(console.final_state(), {one: credential_ids(credential)})
