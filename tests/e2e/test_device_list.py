"""The key list and the empty list: statuses, choosing a key, commands, enumerating again."""

from __future__ import annotations

import os
import re
import subprocess

import pytest

from console_session import NORMAL_END
from key_sets import PIN, KeySet, key_line, reader_name
from screens import (EMPTY_CREDENTIAL_LIST, EMPTY_DEVICE_LIST, INVALID_DEVICE_NUMBER, LISTING_PIN_PROMPT,
                     OVERLONG_LINE, PROMPT, WRONG_COMMAND, after_input, credential_list, device_list,
                     selected_device)

STATUSES = KeySet("statuses.json")
EVERYDAY = KeySet("two_per_transport.json")
NO_KEYS = KeySet("no_keys.json")

# statuses.json holds the same five keys over HID (serials 10n) and PC/SC (20n), and a foreign key
# of each kind that is never listed. 105 and 205 answer the four commands that list them (getInfo
# twice, getPINRetries, whose answer is an error, and the serial number), then leave the bus; so they
# are listed with "Unknown error" and are gone by the next enumeration, unless plugged in again.
STATUS_OF = {1: "ok", 2: "pin-not-set", 3: "pin-blocked", 4: "not-supported", 5: "unknown-error"}
LISTED = [100 + n for n in STATUS_OF] + [200 + n for n in STATUS_OF]
STAYING = [serial for serial in LISTED if serial not in (105, 205)]


def status_list(serials: list[int]) -> str:
    return device_list(STATUSES.line(serial, STATUS_OF[serial % 100]) for serial in serials)


def test_each_status_is_listed_and_a_key_that_is_not_ready_leads_to_a_fresh_list(start_console):
    console = start_console(STATUSES)
    assert console.read_screen() == status_list(LISTED)

    # "10" is the tenth key, not the first.
    assert console.command("10") == after_input(selected_device(205, "unknown-error") + status_list(STAYING))
    console.control.replug(console.key_id(105))
    with_105 = sorted(STAYING + [105])
    assert console.command("U") == after_input(status_list(with_105))
    assert console.command("5") == after_input(selected_device(105, "unknown-error") + status_list(STAYING))

    for number, serial in enumerate(STAYING, start=1):
        status = STATUS_OF[serial % 100]
        if status != "ok":
            assert console.command(str(number)) == after_input(
                selected_device(serial, status) + status_list(STAYING)), serial

    assert console.command("1") == after_input(selected_device(101) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(EMPTY_CREDENTIAL_LIST)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


# Input at a key list of five keys, and the answer before the next prompt.
KEY_LIST_INPUT = [
    ("0", INVALID_DEVICE_NUMBER),
    ("6", INVALID_DEVICE_NUMBER),
    ("01", INVALID_DEVICE_NUMBER),
    ("123456789", INVALID_DEVICE_NUMBER),      # nine characters: still read as a number
    ("123456789e", OVERLONG_LINE),             # ten: rejected whole, its "e" never exits
    ("1" * 300, OVERLONG_LINE),
    ("", ""),
    ("B", WRONG_COMMAND),
    ("T", WRONG_COMMAND),
    ("exit", WRONG_COMMAND),
    ("Ex", WRONG_COMMAND),
    (" e", WRONG_COMMAND),
    ("e ", WRONG_COMMAND),
    ("+1", WRONG_COMMAND),
    ("1.", WRONG_COMMAND),
    (" 1", WRONG_COMMAND),
]


def test_key_list_rejects_what_is_no_command_and_keeps_prompting(start_console):
    console = start_console(EVERYDAY)
    key_list = device_list(EVERYDAY.line(serial) for serial in (301, 302, 303, 401, 402))
    assert console.read_screen() == key_list
    for line, answer in KEY_LIST_INPUT:
        assert console.command(line) == answer + PROMPT, line
    assert console.command("u") == after_input(key_list)
    assert console.command("e") == "\n"
    assert console.finish() == NORMAL_END


@pytest.mark.parametrize("serial", [301, 401], ids=["hid", "pcsc"])
def test_empty_list_offers_update_and_exit_and_finds_a_key_plugged_in_meanwhile(start_console, serial):
    console = start_console(NO_KEYS)
    assert console.read_screen() == EMPTY_DEVICE_LIST
    assert console.command("1") == PROMPT
    assert console.command("B") == WRONG_COMMAND + PROMPT
    assert console.command("U") == after_input(EMPTY_DEVICE_LIST)

    console.control.add(EVERYDAY.key(serial))
    assert console.command("u") == after_input(device_list([EVERYDAY.line(serial)]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


# A key plugged in while the credentials are shown: HID takes the next node (after 303), a
# token the next free reader (after 402).
NEWCOMERS = {
    "hid": {"transport": "hid", "product": "PlovrinMFA Mini", "serial": 304, "firmwareVersion": 8,
            "aaguid": "00112233445566778899aabbccddeeff", "pin": PIN},
    "pcsc": {"transport": "pcsc", "slot": 2, "atrName": "maker", "serial": 403, "firmwareVersion": 8,
             "aaguid": "00112233445566778899aabbccddeeff", "pin": PIN},
}


@pytest.mark.parametrize("transport, number, serial", [("hid", 1, 301), ("pcsc", 4, 401)],
                         ids=["hid", "pcsc"])
def test_update_and_back_enumerate_afresh(start_console, transport, number, serial):
    # The serials of these keys ascend in the order they are listed: HID nodes, then readers.
    console = start_console(EVERYDAY)
    lines = {key: EVERYDAY.line(key) for key in (301, 302, 303, 401, 402)}
    assert console.read_screen() == device_list(lines.values())

    key_id = console.key_id(serial)
    console.control.unplug(key_id)
    assert console.command("U") == after_input(device_list(
        line for other, line in lines.items() if other != serial))
    console.control.replug(key_id)
    assert console.command("U") == after_input(device_list(lines.values()))

    assert console.command(str(number)) == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(EVERYDAY.credentials(serial)))

    newcomer = NEWCOMERS[transport]
    console.control.add(newcomer)
    lines[newcomer["serial"]] = key_line(newcomer)
    assert console.command("b") == after_input(device_list(lines[key] for key in sorted(lines)))
    assert console.command("e") == "\n"
    assert console.finish() == NORMAL_END


@pytest.mark.parametrize("serial", [301, 401], ids=["hid", "pcsc"])
def test_a_key_whose_serial_number_cannot_be_read_ends_the_program(start_console, serial):
    console = start_console(NO_KEYS)
    assert console.read_screen() == EMPTY_DEVICE_LIST
    console.control.add(dict(EVERYDAY.key(serial), faults={"vendorStatusWord": 0x6A88}))
    # What stands between the message and the sentence is the program's own choice.
    assert re.fullmatch(r"\nUnknownError[^\w\n]*Programm will be closed\.\n", console.command("U"))
    assert console.finish() == NORMAL_END


UNANSWERING = KeySet("unanswering.json")

# Holds the card of one reader in a transaction, as another PC/SC client may, until its standard
# input closes; prints "held" once it holds it.
HOLD_READER = """
import sys
from smartcard import scard
_, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
_, card, _ = scard.SCardConnect(context, sys.argv[1], scard.SCARD_SHARE_SHARED,
                                scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
assert scard.SCardBeginTransaction(card) == scard.SCARD_S_SUCCESS
print("held", flush=True)
sys.stdin.read()
scard.SCardEndTransaction(card, scard.SCARD_LEAVE_CARD)
"""


def test_keys_and_readers_that_never_answer_are_left_out_and_hold_nothing_up(start_console):
    # Each of these keeps a host waiting without end: another maker's key that never answers INIT,
    # keys that keep answering that they are busy or have more to say, a reader that another
    # client holds. The key list shows the keys that do answer.
    console = start_console(UNANSWERING)
    answering = [702, 803, 804]
    assert console.read_screen() == device_list(UNANSWERING.line(serial) for serial in answering)

    socket_name = console.control.environment()["PCSCLITE_CSOCK_NAME"]
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLD_READER, reader_name(2)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env={**os.environ, "PCSCLITE_CSOCK_NAME": socket_name})
    try:
        assert holder.stdout.readline() == "held\n"
        assert console.command("U") == after_input(device_list(UNANSWERING.line(serial) for serial in (702, 804)))
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert holder.returncode == 0
    assert console.command("U") == after_input(device_list(UNANSWERING.line(serial) for serial in answering))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
