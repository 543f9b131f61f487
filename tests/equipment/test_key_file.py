"""The key file: what it accepts, what it refuses, and the identity it gives a key."""

from __future__ import annotations

import json
from functools import reduce

import pytest

from conftest import KEYS_DIR, hid_key, pcsc_key
from simkeys.atr import token_atr
from simkeys.keyfile import BuildSettings, KeyFile, KeyFileError, KeySpec

SETTINGS = BuildSettings(vendor_id=0x2F5A, product_name="PlovrinMFA v1")


def historical_bytes(atr: bytes) -> bytes:
    """The historical bytes, found by walking the interface bytes as ISO/IEC 7816-3 lays them out."""
    y, position = atr[1], 2
    while True:
        position += bin(y & 0x70).count("1")
        if not y & 0x80:
            break
        y, position = atr[position], position + 1
    return atr[position:position + (atr[1] & 0x0F)]


def test_demo_key_set_reads_and_writes_back_unchanged():
    data = json.loads((KEYS_DIR / "demo.json").read_text())
    written = KeyFile.from_json(data).to_json()
    assert KeyFile.from_json(written).to_json() == written
    assert written["keys"][0]["vendorId"] == "maker"
    assert written["keys"][1]["atrName"] == "maker"
    assert [c["credentialId"] for c in written["keys"][0]["credentials"]] == \
        [c["credentialId"] for c in data["keys"][0]["credentials"]]


def test_defaults_of_a_minimal_key():
    spec = KeySpec.from_json({}, "key")
    assert (spec.transport, spec.fido2, spec.pin, spec.pin_retries, spec.credentials) == ("hid", True, None, 8, [])
    assert spec.pin_blocked_answer == "pinBlocked"
    assert spec.resolved_vendor_id(SETTINGS) == 0x2F5A
    assert KeyFile.from_json({"keys": []}).readers == 2


def test_pin_blocked_answer_is_written_back_when_not_the_default():
    assert "pinBlockedAnswer" not in KeySpec.from_json({}, "key").to_json()
    ctap20 = KeySpec.from_json({"pinBlockedAnswer": "pinInvalid"}, "key")
    assert KeySpec.from_json(ctap20.to_json(), "key").pin_blocked_answer == "pinInvalid"


@pytest.mark.parametrize("change, message", [
    ({"transport": "usb"}, "keys[0].transport: expected hid, pcsc or ccid"),
    ({"vendorId": "Zelva"}, "keys[0].vendorId: expected a 16-bit number"),
    ({"vendorId": 70000}, "keys[0].vendorId"),
    ({"productId": -1}, "keys[0].productId: expected an integer from 0 to 65535"),
    ({"pinRetries": 9}, "keys[0].pinRetries: expected an integer from 0 to 8"),
    ({"pin": "123"}, "keys[0].pin: expected null or a PIN of 4 to 63 bytes"),
    ({"aaguid": "0011"}, "keys[0].aaguid: expected 16 bytes, got 2"),
    ({"atrName": "too short"}, "keys[0].atrName"),
    ({"fido2": "yes"}, "keys[0].fido2: expected true or false"),
    ({"pinBlockedAnswer": "pinAuthBlocked"}, "keys[0].pinBlockedAnswer: expected pinBlocked or pinInvalid"),
    ({"colour": "red"}, "keys[0]: unknown field(s) colour"),
    ({"credentials": [{"rpId": "a.example", "credentialId": "0g"}]}, "keys[0].credentials[0].credentialId: not hex"),
    ({"credentials": [{"credentialId": "00"}]}, "keys[0].credentials[0].rpId: missing"),
    ({"faults": {"vendorStatusWord": 70000}}, "keys[0].faults.vendorStatusWord"),
    ({"faults": {"noInitReply": 1}}, "keys[0].faults.noInitReply: expected true or false"),
    ({"faults": {"atrHex": "3b"}}, "keys[0].faults.atrHex: an ATR has 2 to 33 bytes"),
    ({"faults": {"gremlins": True}}, "keys[0].faults: unknown fault 'gremlins'"),
    ({"transport": "pcsc", "faults": {"vendorReplyHex": ""}}, "keys[0].faults.vendorReplyHex: a card cannot answer"),
    ({"faults": {"endlessKeepAlive": "default"}}, "keys[0].faults.endlessKeepAlive: expected one of any, getInfo"),
    ({"faults": {"endlessMoreData": "any"}}, "keys[0].faults.endlessMoreData: only a card answers in 61xx pieces"),
    ({"latencyMs": {"makeCredential": 5}}, "keys[0].latencyMs: unknown latency class 'makeCredential'"),
], ids=lambda value: next(iter(value)) if isinstance(value, dict) else None)
def test_malformed_keys_are_refused_with_their_place(change, message):
    key = hid_key()
    key.update(change)
    with pytest.raises(KeyFileError) as refused:
        KeyFile.from_json({"keys": [key]})
    assert message in str(refused.value)


@pytest.mark.parametrize("key_file, message", [
    ({"readers": 2, "keys": [pcsc_key(slot=2)]}, "slot 2 needs more readers than the 2 configured"),
    ({"readers": 3, "keys": [pcsc_key(slot=3)]}, None),   # readers come in pairs: 3 means 4
    ({"keys": [pcsc_key(), pcsc_key()]}, "keys[1].slot: slot 0 already holds a token"),
    ({"keys": [pcsc_key(), pcsc_key(plugged=False)]}, None),   # only one of them is in the reader
    ({"readers": 17, "keys": []}, "expected an integer from 0 to 16"),
    ({"keys": [], "extra": 1}, "unknown field(s) extra"),
    ({"readers": 0, "pcscd": True, "keys": [pcsc_key()]}, "slot 0 needs more readers than the 0 configured"),
    ({"readers": 2, "pcscd": False, "keys": []}, "key file.pcscd: the 2 readers need a pcscd"),
    ({"readers": 0, "pcscd": "yes", "keys": []}, "key file.pcscd: expected true or false"),
    # A CCID reader is the kernel stage's: it needs no vpcd reader, and is not vpcd's slot of that number.
    ({"readers": 0, "keys": [pcsc_key(transport="ccid"), pcsc_key(transport="ccid", slot=1)]}, None),
    ({"keys": [pcsc_key(), pcsc_key(transport="ccid")]}, None),
    ({"readers": 0, "keys": [pcsc_key(transport="ccid"), pcsc_key(transport="ccid")]},
     "keys[1].slot: slot 0 already holds a token"),
])
def test_reader_slots(key_file, message):
    if message is None:
        KeyFile.from_json(key_file)
        return
    with pytest.raises(KeyFileError) as refused:
        KeyFile.from_json(key_file)
    assert message in str(refused.value)


@pytest.mark.parametrize("header, runs_pcscd", [
    ({}, True),
    ({"readers": 0}, False),
    ({"readers": 0, "pcscd": True}, True),
    ({"readers": 0, "pcscd": False}, False),
    ({"readers": 4, "pcscd": True}, True),
])
def test_a_private_pcscd_runs_with_readers_or_when_asked_for(header, runs_pcscd):
    key_file = KeyFile.from_json({**header, "keys": []})
    assert key_file.runs_pcscd is runs_pcscd
    assert KeyFile.from_json(key_file.to_json()).to_json() == {"readers": 2, **header, "keys": []}


def test_latency_falls_back_to_the_default():
    spec = KeySpec.from_json(hid_key(latencyMs={"default": 20, "vendor": 5}), "key")
    assert (spec.latency_for("vendor"), spec.latency_for("getInfo")) == (5, 20)
    assert KeySpec.from_json(hid_key(), "key").latency_for("credMgmt") == 0


def test_makers_atr_carries_the_product_name():
    atr = token_atr(KeySpec.from_json(pcsc_key(), "key"), SETTINGS)
    assert historical_bytes(atr) == b"\x80\x5d" + b"PlovrinMFA v1"
    assert reduce(lambda a, b: a ^ b, atr[1:]) == 0   # the check byte closes the ATR
    named = token_atr(KeySpec.from_json(pcsc_key(atrName="OtherName 123"), "key"), SETTINGS)
    assert historical_bytes(named) == b"\x80\x5d" + b"OtherName 123"


def test_foreign_atr_is_well_formed_but_not_the_makers():
    atr = token_atr(KeySpec.from_json(pcsc_key(atrName=None), "key"), SETTINGS)
    historical = historical_bytes(atr)
    assert historical[0] == 0x80 and historical[1] != 0x5D
    assert reduce(lambda a, b: a ^ b, atr[1:]) == 0


def test_atr_hex_fault_wins():
    key = pcsc_key(faults={"atrHex": "3b00"})
    assert token_atr(KeySpec.from_json(key, "key"), SETTINGS) == bytes.fromhex("3b00")


@pytest.mark.parametrize("field", ["manufacturer", "product", "usbSerial"])
def test_usb_strings_as_text_or_raw_bytes(field):
    raw = b"\x1b]0;x\x07\xc2\x9b\xff\x00end"
    spec = KeySpec.from_json({f"{field}Hex": raw.hex()}, "key")
    assert spec.to_json()[f"{field}Hex"] == raw.hex()
    assert KeySpec.from_json(spec.to_json(), "key").to_json() == spec.to_json()
    text = KeySpec.from_json({field: "Zo\u00eb \u009b"}, "key")
    assert text.to_json()[field] == "Zo\u00eb \u009b"   # UTF-8, C1 included, stays text


@pytest.mark.parametrize("field", ["rpId", "rpName", "userName", "displayName"])
def test_credential_names_as_text_or_raw_bytes(field):
    raw = b"bob\r\xc2\x9b\xfe\x00"
    credential = {"rpId": "example.com", "credentialId": "01"}
    credential.pop(field, None)
    credential[f"{field}Hex"] = raw.hex()
    spec = KeySpec.from_json({"credentials": [credential]}, "key")
    written = spec.to_json()["credentials"][0]
    assert written[f"{field}Hex"] == raw.hex() and field not in written
    assert KeySpec.from_json(spec.to_json(), "key").to_json() == spec.to_json()


@pytest.mark.parametrize("key, message", [
    ({"product": "A", "productHex": "41"}, "keys[0]: give product or productHex, not both"),
    ({"manufacturerHex": "4"}, "keys[0].manufacturerHex: not hex"),
    ({"usbSerial": "\ud800"}, "keys[0].usbSerial: not encodable as UTF-8: give usbSerialHex"),
    ({"productHex": "41" * 384}, "keys[0].product: a USB string has at most 383 bytes here, got 384"),
    ({"credentials": [{"rpId": "a", "rpIdHex": "61", "credentialId": "01"}]},
     "keys[0].credentials[0]: give rpId or rpIdHex, not both"),
    ({"credentials": [{"rpIdHex": "", "credentialId": "01"}]}, "keys[0].credentials[0].rpId: missing"),
    ({"credentials": [{"rpId": "a", "credentialId": "01", "nickname": "x"}]},
     "keys[0].credentials[0]: unknown field(s) nickname"),
    ({"faults": {"frameFlood": "noise"}}, "keys[0].faults.frameFlood: expected otherChannel or wrongNonce"),
    ({"transport": "pcsc", "faults": {"frameFlood": "otherChannel"}}, "only a HID key sends frames"),
    ({"faults": {"frameFloodFromInit": 2}}, "keys[0].faults.frameFloodFromInit: says when frameFlood starts"),
    ({"faults": {"frameFlood": "wrongNonce", "frameFloodFromInit": 0}}, "expected an integer from 1"),
    ({"faults": {"loseAnswerOf": "credMgmt.deleteEverything"}}, "keys[0].faults.loseAnswerOf: expected any"),
], ids=["both-forms", "odd-hex", "lone-surrogate", "too-long", "credential-both-forms", "empty-rp-id",
        "credential-unknown-field", "flood-kind", "flood-over-pcsc", "flood-start-alone", "flood-from-0",
        "lose-unknown-command"])
def test_refusals_of_raw_strings_and_the_new_faults(key, message):
    with pytest.raises(KeyFileError) as refused:
        KeyFile.from_json({"keys": [key]})
    assert message in str(refused.value)


def test_only_a_hid_key_has_a_node_the_user_may_not_open():
    assert KeySpec.from_json({"faults": {"nodeAccessDenied": True}}, "key").faults.nodeAccessDenied
    with pytest.raises(KeyFileError, match="only a HID key has a hidraw node"):
        KeyFile.from_json({"keys": [pcsc_key(faults={"nodeAccessDenied": True})]})


def test_error_answer_of_takes_a_class_or_one_ctap_command():
    faults = KeySpec.from_json({"faults": {"errorAnswerOf": "clientPin.getPINRetries"}}, "key").faults
    assert faults.errorAnswerOf == "clientPin.getPINRetries"
    with pytest.raises(KeyFileError, match="errorAnswerOf: expected any"):
        KeySpec.from_json({"faults": {"errorAnswerOf": "vendor"}}, "key")


@pytest.mark.parametrize("target", ["any", "getInfo", "clientPin", "credMgmt", "vendor",
                                    "credMgmt.deleteCredential", "clientPin.getPINRetries"])
def test_lose_answer_of_takes_a_class_or_one_command(target):
    assert KeySpec.from_json({"faults": {"loseAnswerOf": target}}, "key").faults.loseAnswerOf == target


def test_reader_entries_name_the_readers_and_hold_some():
    names = [{"name": "Shop \u00e9"}, {"nameHex": (b"\x1b]0;x\x07\xff").hex()}]
    key_file = KeyFile.from_json({"readerEntries": names, "heldReaders": [3], "keys": [pcsc_key(slot=3)]})
    assert key_file.entry_names == ["Shop \u00e9".encode(), b"\x1b]0;x\x07\xff"]
    assert (key_file.readers, key_file.reader_slots, key_file.held_readers) == (4, 4, [3])
    assert key_file.to_json()["readerEntries"] == names
    assert KeyFile.from_json({"readers": 3, "keys": []}).entry_names == [b"Virtual PCD A", b"Virtual PCD B"]


@pytest.mark.parametrize("header, message", [
    ({"readers": 2, "readerEntries": [{"name": "A"}]}, "give readers or readerEntries, not both"),
    ({"readerEntries": [{"name": "A"}, {"nameHex": "41"}]}, "two entries of one name"),
    ({"readerEntries": [{"name": 'say "hi"'}]}, "readerEntries[0]: pcscd's configuration cannot carry"),
    ({"readerEntries": [{"nameHex": "410a42"}]}, "readerEntries[0]: pcscd's configuration cannot carry"),
    ({"readerEntries": [{"nameHex": "410042"}]}, "readerEntries[0]: pcscd's configuration cannot carry"),
    ({"readerEntries": [{"name": "x" * 122}]}, "a reader's name has at most 121 bytes, got 122"),
    ({"readerEntries": [{"name": str(n)} for n in range(9)]}, "at most 8 vpcd entries"),
    ({"readerEntries": [{"label": "A"}]}, "readerEntries[0]: unknown field(s) label"),
    ({"readerEntries": [{}]}, "readerEntries[0]: give name or nameHex"),
    ({"readerEntries": [], "pcscd": False, "heldReaders": [0]}, "heldReaders: slot 0 needs more readers"),
    ({"readers": 2, "heldReaders": [1, 1]}, "heldReaders: expected a list of distinct reader slots"),
    ({"readers": 2, "heldReaders": "0"}, "heldReaders: expected a list of distinct reader slots"),
])
def test_reader_entries_and_held_readers_are_refused_with_their_place(header, message):
    with pytest.raises(KeyFileError) as refused:
        KeyFile.from_json({**header, "keys": []})
    assert message in str(refused.value)


@pytest.mark.parametrize("key, message", [
    ({"faults": {"sameChannelId": "yes"}}, "keys[0].faults.sameChannelId: expected true or false"),
    ({"transport": "pcsc", "faults": {"sameChannelId": True}}, "keys[0].faults.sameChannelId: only a HID key"),
    ({"transport": "pcsc", "faults": {"keepaliveBeforeCbor": True}}, "keys[0].faults.keepaliveBeforeCbor: only a HID"),
    ({"transport": "pcsc", "faults": {"ctap1ErrorsAsFrames": True}}, "keys[0].faults.ctap1ErrorsAsFrames: only a HID"),
    ({"faults": {"omitFields": "rp.id"}}, "keys[0].faults.omitFields: expected a list of field names"),
    ({"faults": {"omitFields": ["rp.idd"]}}, "keys[0].faults.omitFields: unknown field(s) 'rp.idd' (known: rp, "),
    ({"faults": {"omitFields": ["user", "user"]}}, "keys[0].faults.omitFields: a field named twice"),
    ({"faults": {"announceTotalRPs": -1}}, "keys[0].faults.announceTotalRPs: expected an integer from 0 to 4294967295"),
    ({"faults": {"announceTotalCredentials": 2**32}}, "keys[0].faults.announceTotalCredentials: expected an integer"),
    ({"faults": {"announceTotalCredentials": True}}, "keys[0].faults.announceTotalCredentials: expected an integer"),
    ({"faults": {"announceTotalRPs": 5, "omitFields": ["totalRPs"]}},
     "keys[0].faults.announceTotalRPs: omitFields leaves totalRPs out"),
    ({"faults": {"holdApdu": "vendor"}}, "keys[0].faults.holdApdu: only a card answers APDUs"),
    ({"transport": "pcsc", "faults": {"holdApdu": "deleteCredential"}},
     "keys[0].faults.holdApdu: expected one of select, vendor, getInfo, clientPin, credMgmt, any"),
    ({"transport": "pcsc", "faults": {"holdApduMs": 10}}, "keys[0].faults.holdApduMs: says how long holdApdu holds"),
    ({"transport": "pcsc", "faults": {"holdApdu": "any", "holdApduMs": 600_001}},
     "keys[0].faults.holdApduMs: expected an integer from 0 to 600000"),
    ({"faults": {"selectStatusWord": 0x6985}}, "keys[0].faults.selectStatusWord: only a card has an applet"),
], ids=["flag-type", "same-id-over-pcsc", "keepalive-over-pcsc", "error-frames-over-pcsc", "omit-not-a-list",
        "omit-unknown", "omit-twice", "announce-negative", "announce-too-many", "announce-boolean",
        "announce-what-is-omitted", "hold-over-hid", "hold-unknown-class", "hold-time-alone", "hold-too-long",
        "select-refused-over-hid"])
def test_refusals_of_the_faults_of_real_keys(key, message):
    with pytest.raises(KeyFileError) as refused:
        KeyFile.from_json({"keys": [key]})
    assert message in str(refused.value)


def test_the_faults_of_real_keys_are_read_and_written_back():
    hid_faults = {"sameChannelId": True, "keepaliveBeforeCbor": True, "ctap1ErrorsAsFrames": True,
                  "omitFields": ["rp.id", "user"], "announceTotalRPs": 2**32 - 1, "announceTotalCredentials": 0}
    pcsc_faults = {"holdApdu": "credMgmt", "holdApduMs": 2500, "omitFields": ["credentialID.id", "totalCredentials"]}
    key_file = KeyFile.from_json({"keys": [hid_key(faults=hid_faults), pcsc_key(faults=pcsc_faults)]})
    written = key_file.to_json()
    assert [key["faults"] for key in written["keys"]] == [hid_faults, pcsc_faults]
    assert KeyFile.from_json(written).to_json() == written
    faults = key_file.keys[0].faults
    assert (faults.omitFields, faults.announceTotalRPs) == (["rp.id", "user"], 2**32 - 1)


def test_other_programs_are_read_and_written_back_with_their_defaults():
    programs = [{"kind": "pcscExclusive", "slot": 1, "holdMs": 300},
                {"kind": "pcscReset", "slot": 0, "delayMs": 50},
                {"kind": "hidBusy", "key": 0, "mode": "backToBack", "pauseMs": 20},
                {"kind": "hidBusy", "key": 0, "mode": "transaction", "holdMs": 2000}]
    key_file = KeyFile.from_json({"readers": 2, "keys": [hid_key()], "otherPrograms": programs})
    written = key_file.to_json()["otherPrograms"]
    assert written == [{"kind": "pcscExclusive", "slot": 1, "delayMs": 0, "holdMs": 300},
                       {"kind": "pcscReset", "slot": 0, "delayMs": 50},
                       {"kind": "hidBusy", "key": 0, "mode": "backToBack", "pauseMs": 20, "delayMs": 0, "holdMs": None},
                       {"kind": "hidBusy", "key": 0, "mode": "transaction", "delayMs": 0, "holdMs": 2000}]
    assert KeyFile.from_json({"readers": 2, "keys": [hid_key()], "otherPrograms": written}).to_json()["otherPrograms"] \
        == written


@pytest.mark.parametrize("program, message", [
    ({"kind": "scdaemon", "slot": 0}, "otherPrograms[0].kind: expected one of pcscExclusive, pcscReset, hidBusy"),
    ({"kind": "pcscExclusive"}, "otherPrograms[0].slot: missing"),
    ({"kind": "pcscExclusive", "slot": 2}, "otherPrograms[0].slot: slot 2 needs more readers than the 2 configured"),
    ({"kind": "pcscExclusive", "slot": 0, "holdMs": -1}, "otherPrograms[0].holdMs: expected an integer from 0"),
    ({"kind": "pcscExclusive", "slot": 0, "key": 0}, "otherPrograms[0]: unknown field(s) key"),
    ({"kind": "pcscReset", "slot": 0, "holdMs": 10}, "otherPrograms[0]: unknown field(s) holdMs"),
    ({"kind": "hidBusy", "mode": "backToBack"}, "otherPrograms[0].key: missing"),
    ({"kind": "hidBusy", "key": 1}, "otherPrograms[0].key: key 1 is no HID key of this file"),
    ({"kind": "hidBusy", "key": 2}, "otherPrograms[0].key: key 2 is no HID key of this file"),
    ({"kind": "hidBusy", "key": 0, "mode": "touch"}, "otherPrograms[0].mode: expected backToBack or transaction"),
    ({"kind": "hidBusy", "key": 0, "mode": "transaction", "pauseMs": 5}, "otherPrograms[0].pauseMs: only requests"),
    ({"kind": "hidBusy", "key": 0, "delayMs": 600_001}, "otherPrograms[0].delayMs: expected an integer from 0"),
], ids=["unknown-kind", "no-slot", "slot-beyond", "negative-hold", "key-of-a-reader-program", "reset-holds-nothing",
        "no-key", "a-token", "no-such-key", "unknown-mode", "pause-of-a-transaction", "delay-too-long"])
def test_other_programs_are_refused_with_their_place(program, message):
    with pytest.raises(KeyFileError) as refused:
        KeyFile.from_json({"readers": 2, "keys": [hid_key(), pcsc_key()], "otherPrograms": [program]})
    assert message in str(refused.value)


def test_a_token_in_a_ccid_reader_has_the_faults_of_a_card():
    card_faults = {"holdApdu": "credMgmt", "holdApduMs": 2500, "endlessMoreData": "getInfo", "atrHex": "3b00"}
    key_file = KeyFile.from_json({"readers": 0, "keys": [pcsc_key(transport="ccid", faults=card_faults)]})
    written = key_file.to_json()
    assert (written["keys"][0]["transport"], written["keys"][0]["faults"]) == ("ccid", card_faults)
    with pytest.raises(KeyFileError, match="only a HID key sends frames"):
        KeyFile.from_json({"readers": 0, "keys": [pcsc_key(transport="ccid", faults={"sameChannelId": True})]})
