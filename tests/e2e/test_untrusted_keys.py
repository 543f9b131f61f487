"""Keys written by others: what they answer, how slowly, and what they announce bound what the
user waits for as a whole, never the tool's size, and never crash it."""

from __future__ import annotations

import time

import pytest

from console_session import NORMAL_END, wait_until
from key_sets import PIN, KeySet, key_line
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, EMPTY_CREDENTIAL_LIST, LISTING_PIN_PROMPT,
                     UNKNOWN_ERROR, after_input, authentication_failed, credential_list, device_list,
                     selected_device, wrong_pin)

NO_KEYS = KeySet("no_keys.json")
UNANSWERING = KeySet("unanswering.json")

# The bounds the README states, and what a busy machine may add to them in a test.
KEY_LISTING_LIMIT = 2.0
CREDENTIAL_LISTING_LIMIT = 30.0
SLACK = 5.0
# The ceiling on the tool's data.
PROCESS_DATA_LIMIT = 64 << 20

AAGUID = "5a656c76612d706c6f7672696e2d0a0b"


def maker_key(serial: int, **fields) -> dict:
    return {"transport": "hid", "vendorId": "maker", "product": "PlovrinMFA", "serial": serial,
            "firmwareVersion": 7, "aaguid": AAGUID, "pin": PIN, **fields}


def maker_token(slot: int, serial: int, **fields) -> dict:
    return {"transport": "pcsc", "slot": slot, "atrName": "maker", "serial": serial, "firmwareVersion": 7,
            "aaguid": AAGUID, "pin": PIN, **fields}


def timed(action):
    start = time.monotonic()
    result = action()
    return result, time.monotonic() - start


def assert_listing_fails_in_time(console) -> None:
    """The PIN typed at the listing's prompt: "Unknown error." within the listing's bound."""
    screen, elapsed = timed(lambda: console.pin(PIN))
    assert screen == after_input(authentication_failed(UNKNOWN_ERROR))
    assert elapsed < CREDENTIAL_LISTING_LIMIT + SLACK, elapsed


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

    assert_listing_fails_in_time(console)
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
    # A thread ends a moment after its last call.
    assert wait_until(lambda: console.program_threads() == 1, SLACK)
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


CREDENTIALS = [
    {"rpId": "example.com", "userId": "0a0b", "userName": "bob", "displayName": "Bob",
     "credentialId": "0102030405060708"},
    {"rpId": "example.org", "userId": "0a0c", "userName": "eve", "displayName": "Eve",
     "credentialId": "1112131415161718"},
]


def test_a_key_that_gives_every_channel_the_same_id_serves_the_whole_dialogue(start_console):
    # hidraw hands every report to every open file of the node, and this key ends what it was doing
    # at each INIT: two handles open at once would take each other's answers. It also sends a
    # keep-alive before every answer.
    key = maker_key(1004, credentials=CREDENTIALS, faults={"sameChannelId": True, "keepaliveBeforeCbor": True})
    console = start_console(NO_KEYS)
    console.read_screen()
    key_id = console.control.add(key)["id"]
    console.control.reset_stats(key_id)

    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(1004) + LISTING_PIN_PROMPT)
    assert console.pin("135799") == after_input(wrong_pin(7))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(CREDENTIALS))
    assert console.command("1") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    assert console.command("A") == after_input(selected_device(1004) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(CREDENTIALS[1:]))

    # Never the vendor channel and libfido2 on the node at once.
    assert console.control.stats(key_id)["maxOpenConnections"] == 1
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def relying_parties_and_users_left_out(transport: str, serial: int) -> dict:
    # The first relying party comes without its id, the credentials of the second without a user.
    credentials = [dict(CREDENTIALS[0], rpName="Example"), CREDENTIALS[1]]
    key = maker_key(serial) if transport == "hid" else maker_token(0, serial)
    return dict(key, credentials=credentials)


@pytest.mark.parametrize("transport", ["hid", "pcsc"])
def test_fields_a_key_leaves_out_are_no_crash(start_console, transport):
    key = relying_parties_and_users_left_out(transport, 1005)
    console = start_console(NO_KEYS)
    console.read_screen()
    key_id = console.control.add(key)["id"]
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(1005) + LISTING_PIN_PROMPT)

    # A relying party without an id: libfido2 can ask for no credential of it, and it is left out.
    console.control.set(key_id, faults={"omitFields": ["rp.id"]})
    assert console.pin(PIN) == after_input(EMPTY_CREDENTIAL_LIST)
    assert console.command("B") == after_input(device_list([key_line(key)]))
    # A credential without a user shows no names.
    console.control.set(key_id, faults={"omitFields": ["user"]})
    assert console.command("1") == after_input(selected_device(1005) + LISTING_PIN_PROMPT)
    without_users = [{key: value for key, value in credential.items()
                      if key not in ("userName", "displayName")} for credential in CREDENTIALS]
    assert console.pin(PIN) == after_input(credential_list(without_users))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


@pytest.mark.parametrize("announced", [{"announceTotalRPs": 10_000_000},
                                       {"announceTotalCredentials": 1_000_000}],
                         ids=["relying-parties", "credentials"])
def test_counts_a_key_announces_do_not_size_the_tool(start_console, address_sanitized, announced):
    key = maker_key(1006, credentials=CREDENTIALS, faults=announced)
    console = start_console(NO_KEYS)
    console.read_screen()
    console.control.add(key)
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(1006) + LISTING_PIN_PROMPT)

    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    # libfido2 would allocate an entry for every one announced: hundreds of MiB.
    if not address_sanitized:
        assert console.program_peak_memory() < PROCESS_DATA_LIMIT
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_a_token_that_never_answers_holds_up_neither_the_first_screen_nor_the_listing(start_console):
    usb_key = maker_key(1007)
    token = maker_token(0, 2005, credentials=CREDENTIALS, faults={"holdApdu": "select"})
    console = start_console(NO_KEYS, timeout=CREDENTIAL_LISTING_LIMIT + 2 * SLACK)
    console.read_screen()
    console.control.add(usb_key)
    token_id = console.control.add(token)["id"]

    # Its applet selection never comes back: left out, the USB key beside it listed in time.
    screen, elapsed = timed(lambda: console.command("U"))
    assert screen == after_input(device_list([key_line(usb_key)]))
    assert elapsed < 2 * KEY_LISTING_LIMIT + SLACK, elapsed

    # Silent only once the PIN is sent: "Unknown error." at the listing's bound.
    console.control.set(token_id, faults={"holdApdu": "credMgmt"})
    assert wait_until(lambda: console.command("U") == after_input(
        device_list([key_line(usb_key), key_line(token)])), CREDENTIAL_LISTING_LIMIT)
    assert console.command("2") == after_input(selected_device(2005) + LISTING_PIN_PROMPT)
    assert_listing_fails_in_time(console)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


# The bound the README states for the first screen as a whole, whatever is attached.
FIRST_SCREEN_LIMIT = 5.0


def test_keys_that_never_finish_answering_cost_the_first_screen_one_keys_limit(start_console):
    # Each of these keeps answering getInfo with keep-alives: one after the other, six of them
    # took twelve seconds.
    console = start_console(NO_KEYS)
    console.read_screen()
    answering = maker_key(1010)
    for serial in range(1011, 1017):
        console.control.add(maker_key(serial, faults={"endlessKeepAlive": "getInfo"}))
    console.control.add(answering)

    screen, elapsed = timed(lambda: console.command("U"))

    assert screen == after_input(device_list([key_line(answering)]))
    assert elapsed < FIRST_SCREEN_LIMIT, elapsed
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_a_listing_of_thousands_of_credentials_ends_within_its_bound(start_console):
    # A key that answers at once, but holds more than the listing's bound lets it send: the
    # outcome, whichever it is, comes within the bound, however much of it libfido2 spends
    # between its reads.
    credentials = [{"rpId": "many.example", "userId": f"{n:08x}", "userName": f"user{n}",
                    "credentialId": f"{n:032x}"} for n in range(8000)]
    key = maker_key(1017, credentials=credentials)
    console = start_console(NO_KEYS, timeout=CREDENTIAL_LISTING_LIMIT + 2 * SLACK)
    console.read_screen()
    console.control.add(key)
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(1017) + LISTING_PIN_PROMPT)

    screen, elapsed = timed(lambda: console.pin(PIN))

    assert screen in (after_input(credential_list(credentials)), after_input(authentication_failed(UNKNOWN_ERROR)))
    assert elapsed < CREDENTIAL_LISTING_LIMIT + 1.0, elapsed
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_a_relying_party_that_cannot_be_asked_about_hides_no_other(start_console):
    # libfido2 keeps an id only up to a zero byte, and would ask about the cut id.
    good = {"rpId": "good.example", "userId": "0a0b", "userName": "alice", "credentialId": "0101" * 8}
    cut = {"rpIdHex": b"evil.example\0tail".hex(), "userId": "0c0d", "userName": "mallory",
           "credentialId": "0202" * 8}
    key = maker_key(1018, credentials=[cut, good])
    console = start_console(NO_KEYS)
    console.read_screen()
    console.control.add(key)
    assert console.command("U") == after_input(device_list([key_line(key)]))
    assert console.command("1") == after_input(selected_device(1018) + LISTING_PIN_PROMPT)

    assert console.pin(PIN) == after_input(credential_list([good]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
