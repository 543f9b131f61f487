"""The soak's own checks: they must catch what they are there for, and pass what a dialogue may do."""

from __future__ import annotations

import copy
import dataclasses
import random
import sys
from pathlib import Path

import pytest

SOAK_DIR = Path(__file__).resolve().parent
sys.path[:0] = [str(SOAK_DIR), str(SOAK_DIR.parent / "e2e"), str(SOAK_DIR.parent / "equipment")]

import screens  # noqa: E402
from dialogue import KeyRecord, _credential_lines, _entry_number  # noqa: E402
from fault_choice import choose_faults, without_conflicts  # noqa: E402
from input_choice import InputChooser  # noqa: E402
from key_choice import choose_key_set, string_of  # noqa: E402
from key_state_check import check_key  # noqa: E402
from neighbours import START_DELAY_MS, choose_program  # noqa: E402
from screen_reading import last_screen  # noqa: E402
from shown_text import as_c_string, visible  # noqa: E402
from simkeys.keyfile import Faults, KeyFile, OtherProgramSpec  # noqa: E402
from step_bounds import step_bound  # noqa: E402

READER_NAMES = [b"Virtual PCD A 00 00", b"Virtual PCD A 00 01", b"Till \x1b]0;x\x07 00 00", b"Till \x1b]0;x\x07 00 01"]

ALICE = {"rpId": "example.com", "userId": "01", "userName": "alice", "credentialId": "0a0b0c"}
BOB = {"rpId": "example.com", "userId": "02", "userName": "bob", "displayName": "Bob", "credentialId": "1a"}
CAROL = {"rpId": "github.com", "userId": "03", "credentialId": "2a2b"}
KEY = {"transport": "hid", "serial": 7, "pin": "ghijkl", "pinRetries": 5, "plugged": True,
       "credentials": [ALICE, BOB, CAROL]}


def changed(**fields) -> dict:
    key = copy.deepcopy(KEY)
    key.update(fields)
    return key


# (what happened, key after, record of the dialogue, words every finding must hold; none: no finding)
KEY_CASES = [
    ("nothing", changed(), KeyRecord(), None),
    ("reported deletion", changed(credentials=[ALICE, CAROL]), KeyRecord(reported_deletions=["1a"]), None),
    ("key vanished", changed(plugged=False), KeyRecord(), None),
    ("wrong PINs", changed(pinRetries=3), KeyRecord(wrong_pins=2), None),
    ("right PIN restores", changed(pinRetries=8), KeyRecord(right_pins=1), None),
    ("right, then wrong", changed(pinRetries=7), KeyRecord(right_pins=1, wrong_pins=1), None),
    ("lost credential", changed(credentials=[ALICE, CAROL]), KeyRecord(), ["1a", "no deletion"]),
    ("deletion reported, not done", changed(), KeyRecord(reported_deletions=["2a2b"]), ["2a2b", "still"]),
    ("other credential lost", changed(credentials=[BOB, CAROL]), KeyRecord(reported_deletions=["1a"]),
     ["0a0b0c", "no deletion"]),
    ("credential appeared", changed(credentials=[ALICE, BOB, CAROL, dict(CAROL, credentialId="99")]),
     KeyRecord(), ["99", "appeared"]),
    ("credential changed", changed(credentials=[ALICE, dict(BOB, userName="eve"), CAROL]), KeyRecord(),
     ["1a", "changed"]),
    ("order changed", changed(credentials=[CAROL, ALICE, BOB]), KeyRecord(), ["order"]),
    ("retries lowered without a wrong PIN", changed(pinRetries=4), KeyRecord(right_pins=0), ["retries"]),
    ("retries lowered too far", changed(pinRetries=2), KeyRecord(wrong_pins=2), ["retries"]),
    ("retries raised without a right PIN", changed(pinRetries=8), KeyRecord(wrong_pins=1), ["retries"]),
    ("PIN changed", changed(pin="mnopqr"), KeyRecord(), ["pin"]),
    ("serial changed", changed(serial=8), KeyRecord(), ["serial"]),
    ("token moved with its reader", changed(slot=3), KeyRecord(), None),
    ("deletion asked for, its answer lost", changed(credentials=[ALICE, CAROL], faults={"loseAnswerOf": "credMgmt"}),
     KeyRecord(requested_deletions=["1a"]), None),
    ("deletion asked for, answer not lost", changed(credentials=[ALICE, CAROL]),
     KeyRecord(requested_deletions=["1a"]), ["1a", "no deletion"]),
    ("other credential lost with a lost answer", changed(credentials=[BOB, CAROL], faults={"loseAnswerOf": "any"}),
     KeyRecord(requested_deletions=["1a"]), ["0a0b0c", "no deletion"]),
    # The retry counter as the screens last showed it, and the PINs sent since whose outcome they did not show.
    ("as the screens showed", changed(pinRetries=3), KeyRecord(wrong_pins=2, known_retries=3), None),
    ("a wrong PIN whose outcome was not shown", changed(pinRetries=2),
     KeyRecord(wrong_pins=3, known_retries=3, unsure_wrong=1), None),
    ("an attempt lost behind the screens' back", changed(pinRetries=2), KeyRecord(wrong_pins=2, known_retries=3),
     ["retries", "3 left", "allowed 3 to 3"]),
    ("two lost where one was sent unseen", changed(pinRetries=1),
     KeyRecord(wrong_pins=3, known_retries=3, unsure_wrong=1), ["retries"]),
    ("a right PIN whose outcome was not shown", changed(pinRetries=8),
     KeyRecord(right_pins=1, known_retries=5, unsure_right=True), None),
    ("restored without a right PIN", changed(pinRetries=8), KeyRecord(wrong_pins=1, known_retries=4), ["retries"]),
]


@pytest.mark.parametrize("after, record, words", [case[1:] for case in KEY_CASES], ids=[c[0] for c in KEY_CASES])
def test_key_state_check(after, record, words):
    before = dict(KEY, faults=after["faults"]) if "faults" in after else KEY   # faults do not change
    findings = check_key("key 0", before, after, record)
    if words is None:
        assert findings == []
    else:
        assert findings and all(word in findings[0] for word in words), findings


def test_credential_lines_find_each_credential_on_either_list_and_show_short_ids_whole():
    lines = _credential_lines(KEY)
    assert lines["RP ID: example.com; Username: alice; Display Name: ; Credential ID: 0A0...B0C"] == "0a0b0c"
    assert lines["RP ID: example.com; Username: alice; Display Name: ; Credential ID: 0A0B0C"] == "0a0b0c"
    assert lines["RP ID: example.com; Username: bob; Display Name: Bob; Credential ID: 1A"] == "1a"
    assert lines["RP ID: github.com; Username: ; Display Name: ; Credential ID: 2A2...A2B"] == "2a2b"
    assert len(lines) == 5


def test_credential_lines_show_hostile_names_escaped_and_cut_at_a_zero_byte():
    credential = {"rpIdHex": b"ex\x1b[2J.com".hex(), "userNameHex": b"bob\rX\x00hidden".hex(),
                  "displayNameHex": b"\xe2\x80\xaeZo\xc3\xab\xff".hex(), "credentialId": "1a"}
    lines = _credential_lines({"credentials": [credential]})
    assert lines == {"RP ID: ex\\x1b[2J.com; Username: bob\\x0dX; Display Name: \\u202eZo\u00eb\\xff; "
                     "Credential ID: 1A": "1a"}


@pytest.mark.parametrize("raw, shown", [
    (b"Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0", "Zo\u00eb \u5c71\u7530"),               # printable UTF-8
    ("\U0001f469\u200d\U0001f4bb \u2764\ufe0f \u0645\u06cc\u200c\u062e".encode(),           # joiners, selectors
     "\U0001f469\u200d\U0001f4bb \u2764\ufe0f \u0645\u06cc\u200c\u062e"),
    (b"\x1b]0;t\x07\r\n\t\x7f", "\\x1b]0;t\\x07\\x0d\\x0a\\x09\\x7f"),
    (b"\xc2\x9b\xe2\x80\xae\xe2\x81\xa9", "\\u009b\\u202e\\u2069"),
    ("a\u200eb\u200fc\u061cd\u2028e\u2029f\u200bg\ufeff".encode(),
     "a\\u200eb\\u200fc\\u061cd\\u2028e\\u2029f\\u200bg\\ufeff"),
    (b"\\x1b \x1b \\", "\\\\x1b \\x1b \\\\"),                                       # the text of an escape, the byte
    (b"\xff\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80A", "\\xff\\xc0\\x80\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80A"),
    (b"\xe5\xb1", "\\xe5\\xb1"),                                                # cut short
], ids=["printable", "scripts-and-emoji", "c0", "c1-and-bidi", "invisible", "backslash", "not-utf-8", "truncated"])
def test_visible_escapes_what_a_terminal_would_obey(raw, shown):
    assert visible(raw) == shown


@pytest.mark.parametrize("text, number", [("1", 1), ("3", 3), ("4", 0), ("0", 0), ("01", 0), (" 1", 0),
                                          ("+1", 0), ("", 0), ("\u0661", 0)])
def test_a_typed_line_selects_an_entry_only_as_the_program_matches_it(text, number):
    assert _entry_number(text, 3) == number


def test_the_last_screen_of_an_output_gives_its_entries_and_commands():
    credentials = [ALICE, BOB]
    output = (screens.selected_device(7) + "\n" + screens.credential_list(credentials)
              + screens.INVALID_CREDENTIAL_NUMBER + screens.PROMPT)
    screen = last_screen(output)
    assert screen.is_credential_list and not screen.shows_full_ids
    assert screen.entries == [screens.credential_line(c, full=False) for c in credentials]
    assert screen.letters == ["F", "B", "E"]
    full = last_screen(screens.credential_list(credentials, full=True))
    assert full.shows_full_ids and full.letters == ["B", "E"]
    assert last_screen(screens.WRONG_COMMAND + screens.PROMPT) is None

    devices = last_screen(screens.selected_device(7, "pin-blocked")
                          + screens.device_list([screens.key_line("Virtual PCD A 00 01", 7, 7, "00", "ok")]))
    assert devices.is_device_list and devices.device_name(1) == "Virtual PCD A 00 01"


def test_no_pin_drawn_before_or_after_shows_in_the_names_or_the_typed_command_lines():
    for seed in range(20):
        rng = random.Random(seed)
        key_set = choose_key_set(rng, READER_NAMES)
        chooser = InputChooser(rng, key_set.pins, [])
        chooser.budget = 10_000
        texts = [visible(as_c_string(string_of(credential, field) or b"")) for key in key_set.keys
                 for credential in key["credentials"] for field in ("userName", "displayName", "rpId")]
        texts += key_set.names
        assert len(set(key_set.names)) == len(key_set.names), seed      # each key found again by its name
        texts += [chooser.at_command_prompt(None).text for _ in range(300)]
        for _ in range(300):    # short wrong PINs, drawn after the lines were typed
            key_set.pins.new_pin(rng, 3)
        assert not [text for text in texts if key_set.pins.shows_in(text)], seed


@pytest.mark.parametrize("omitted, lines", [
    ([], 5),
    (["user.name", "rp.name", "publicKey"], 5),     # names left out show empty; the rest is never shown
    (["rp.id"], 0),                                 # what the program cannot ask for it must not offer
    (["user"], 5),                                  # without its user, a credential shows no names
    (["credentialID.id"], 0),
], ids=["none", "names", "rp-without-id", "credential-without-user", "credential-without-id"])
def test_credential_lines_of_a_key_that_leaves_fields_out(omitted, lines):
    key = changed(faults={"omitFields": omitted})
    shown = _credential_lines(key)
    assert len(shown) == lines
    if "user.name" in omitted:
        assert "RP ID: example.com; Username: ; Display Name: Bob; Credential ID: 1A" in shown
        assert not [line for line in shown if "alice" in line]
    if "user" in omitted:
        assert "RP ID: example.com; Username: ; Display Name: ; Credential ID: 1A" in shown


def test_every_fault_of_the_key_file_is_drawn_and_every_drawn_key_is_accepted():
    drawn: set[str] = set()
    for seed in range(400):
        rng = random.Random(seed)
        key_set = choose_key_set(rng, READER_NAMES)
        KeyFile.from_json({"readers": len(READER_NAMES), "keys": key_set.keys})   # raises on a refused key
        for transport in ("hid", "pcsc"):
            faults = choose_faults(rng, transport)
            Faults.from_json(faults, "faults", transport)
            drawn |= faults.keys()
    assert drawn == {field.name for field in dataclasses.fields(Faults)}


def test_an_announced_total_is_not_left_out_as_well():
    drawn = {"omitFields": ["totalRPs", "user", "totalCredentials"], "announceTotalRPs": 3}
    faults = without_conflicts(drawn)
    assert faults == {"omitFields": ["user", "totalCredentials"], "announceTotalRPs": 3}
    Faults.from_json(faults, "faults", "hid")
    with pytest.raises(ValueError):
        Faults.from_json({**faults, "announceTotalCredentials": 0}, "faults", "hid")


# (what the program showed after a PIN, whether it was the right one, the counter before; the counter the
# screens tell after, the wrong PINs and whether a right one went unseen, the finding's words or None)
PIN_CASES = [
    ("wrong, attempts shown", screens.wrong_pin(4), False, 5, (4, 0, False), None),
    ("wrong, two attempts gone", screens.wrong_pin(3), False, 5, (3, 0, False), ["from 5 to 3"]),
    ("wrong, none gone", screens.wrong_pin(5), False, 5, (5, 0, False), ["from 5 to 5"]),
    ("right, list shown", screens.credential_list([ALICE]), True, 5, (8, 0, False), None),
    ("right, deletion reported", screens.DELETION_REPORT, True, 2, (8, 0, False), None),
    ("wrong, blocked", screens.authentication_failed(screens.PIN_BLOCKED), False, 1, (0, 0, False), None),
    ("wrong, unknown error", screens.authentication_failed(screens.UNKNOWN_ERROR), False, 5, (5, 1, False), None),
    ("right, unknown error", screens.authentication_failed(screens.UNKNOWN_ERROR), True, 5, (5, 0, True), None),
    ("right, refused till replugged", screens.authentication_failed(screens.AUTH_BLOCKED), True, 5, (5, 0, False),
     None),
    ("wrong, the program ended", "", False, 5, (5, 1, False), None),
]


@pytest.mark.parametrize("output, right, before, after, words", [case[1:] for case in PIN_CASES],
                         ids=[case[0] for case in PIN_CASES])
def test_the_retry_counter_is_followed_through_what_the_screens_show(output, right, before, after, words):
    record = KeyRecord(known_retries=before)
    finding = record.account_pin(right, after_input_of(output))
    assert (record.known_retries, record.unsure_wrong, record.unsure_right) == after
    assert (record.right_pins, record.wrong_pins) == ((1, 0) if right else (0, 1))
    if words is None:
        assert finding is None
    else:
        assert finding and all(word in finding for word in words), finding


def test_an_unseen_wrong_pin_leaves_the_next_count_unjudged():
    record = KeyRecord(known_retries=5)
    record.account_pin(False, screens.authentication_failed(screens.UNKNOWN_ERROR))
    assert record.account_pin(False, screens.wrong_pin(3)) is None     # 5 - 1 unseen - 1
    assert record.account_pin(False, screens.wrong_pin(1)) is not None  # 3 - 1 = 2 expected


def after_input_of(output: str) -> str:
    return "\n" + output


KEY_LIST = screens.device_list([screens.key_line("PlovrinMFA", 7, 7, "00", "ok")])
# (what a step showed, the PIN prompt a PIN was sent at, the dialogue's keys; the seconds it may take)
STEP_CASES = [
    ("a key list of three keys", KEY_LIST, None, 3, 10 + 6),
    ("an empty key list", screens.EMPTY_DEVICE_LIST, None, 1, 10 + 2),
    ("a failed enumeration", "UnknownError: Programm will be closed.\n", None, 2, 10 + 4),
    ("a key chosen", screens.selected_device(7) + screens.LISTING_PIN_PROMPT, None, 2, 10 + 2),
    ("a key not ready, the list again", screens.selected_device(7, "unknown-error") + KEY_LIST, None, 2,
     10 + 2 + 4),
    ("the PIN, the credential list", screens.credential_list([ALICE]), screens.LISTING_PIN_PROMPT, 1, 10 + 32),
    ("the PIN, the deletion", screens.DELETION_REPORT, screens.DELETION_PIN_PROMPT, 1, 10 + 12),
    ("a refused command", screens.WRONG_COMMAND + screens.PROMPT, None, 3, 10),
]


@pytest.mark.parametrize("output, pin_prompt, keys, bound", [case[1:] for case in STEP_CASES],
                         ids=[case[0] for case in STEP_CASES])
def test_each_step_is_bounded_by_what_it_showed(output, pin_prompt, keys, bound):
    assert step_bound(output, pin_prompt, keys) == bound


def test_other_programs_drawn_take_the_dialogues_keys_and_the_equipment_accepts_them():
    keys = [{"id": 4, "transport": "hid", "plugged": True, "slot": None},
            {"id": 5, "transport": "pcsc", "plugged": True, "slot": 2},
            {"id": 6, "transport": "hid", "plugged": False, "slot": None}]
    readers = [{"slot": slot} for slot in range(4)]
    drawn = [choose_program(random.Random(seed), keys, readers, START_DELAY_MS) for seed in range(300)]
    for program in drawn:
        OtherProgramSpec.from_json(program, "program")      # raises on one the equipment refuses
        assert program.get("key", 4) == 4                   # never a key that is not plugged
        assert START_DELAY_MS[0] <= program["delayMs"] <= START_DELAY_MS[1]
    assert {program["kind"] for program in drawn} == {"pcscExclusive", "pcscReset", "hidBusy"}
    assert {program.get("holdMs") for program in drawn if program["kind"] == "pcscExclusive"} >= {None, 300}
    assert sum(program.get("slot") == 2 for program in drawn) > sum(program.get("slot") == 0 for program in drawn)
    assert choose_program(random.Random(1), [], [], START_DELAY_MS) is None
