"""The maker's vendor command over both front ends, and every fault of the key file."""

from __future__ import annotations

import contextlib
import os
import select
import socket
import struct
import time
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path

import cbor2
import pytest
from fido2.ctap import CtapError
from fido2.ctap2 import ClientPin, Ctap2, CredentialManagement
from fido2.pcsc import CtapPcscDevice
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers

from conftest import DEMO_PIN, GET_SERIAL, SELECT_FIDO, hid_key, pcsc_key
from hid_host import (BROADCAST, CMD_CBOR, CMD_ERROR, CMD_INIT, CMD_KEEPALIVE, CMD_PING, CMD_VENDOR, RawHidHost,
                      open_fido2_device)

SERIAL = 1234567            # 12 D6 87
LONG_REPLY = bytes(range(200)) + b"\x90\x00"   # four frames over HID
GET_INFO_IN_PIECES = bytes.fromhex("80100000010410")   # NFCCTAP_MSG getInfo, Le 16
ERR_CHANNEL_BUSY = 0x06
VANISH_GRACE = 2.0   # how long a vanishing key waits for a host that does not read its last answer


def hid_vendor_reply(path: str, apdu: bytes = GET_SERIAL) -> bytes:
    with RawHidHost(path) as host:
        command, reply = host.transact(host.init(), CMD_VENDOR, apdu)
    assert command == CMD_VENDOR
    return reply


def pcsc_vendor_reply(slot: int = 0, apdu: bytes = GET_SERIAL) -> bytes:
    connection = readers()[slot].createConnection()
    connection.connect()
    try:
        data, sw1, sw2 = connection.transmit(list(apdu))
    finally:
        connection.disconnect()
    return bytes(data) + bytes([sw1, sw2])


def vendor_frames(path: str) -> list:
    """Every frame that answers one vendor command, as the host receives them."""
    with RawHidHost(path) as host:
        cid = host.init()
        host.send_message(cid, CMD_VENDOR, GET_SERIAL)
        return host.receive_all(timeout=0.5)


def vendor_reply(transport: str, add_key, **fields) -> bytes:
    if transport == "hid":
        return hid_vendor_reply(add_key(hid_key(serial=SERIAL, **fields))["node"])
    add_key(pcsc_key(serial=SERIAL, **fields))
    return pcsc_vendor_reply()


@pytest.mark.parametrize("transport", ["hid", "pcsc"])
@pytest.mark.parametrize("faults, reply_hex", [
    ({}, "0012d687" "9000"),
    ({"vendorStatusWord": 0x6A82}, "6a82"),
    ({"vendorReplyLength": 9}, "00000000000012d687" "9000"),
    ({"vendorReplyLength": 8}, "000000000012d687" "9000"),
    ({"vendorReplyLength": 2}, "d687" "9000"),
    ({"vendorReplyLength": 0}, "9000"),
    ({"vendorReplyHex": "0102039000"}, "0102039000"),
], ids=["plain", "status-word", "length-9", "length-8", "length-2", "length-0", "raw-reply"])
def test_vendor_reply_over_both_front_ends(add_key, transport, faults, reply_hex):
    assert vendor_reply(transport, add_key, faults=faults).hex() == reply_hex


def test_pcsc_vendor_command_works_with_the_fido_applet_selected(add_key):
    add_key(pcsc_key(serial=SERIAL))
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        assert connection.transmit(list(SELECT_FIDO))[1:] == (0x90, 0x00)
        data, sw1, sw2 = connection.transmit(list(GET_SERIAL))
    finally:
        connection.disconnect()
    assert (bytes(data).hex(), sw1, sw2) == ("0012d687", 0x90, 0x00)


def test_a_refused_selection_answers_its_status_word_alone_and_selects_nothing(add_key):
    add_key(pcsc_key(serial=SERIAL, faults={"selectStatusWord": 0x6985}))
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        assert connection.transmit(list(SELECT_FIDO)) == ([], 0x69, 0x85)
        # Without a selected applet the card takes no CTAP message.
        assert connection.transmit([0x80, 0x10, 0x00, 0x00, 0x01, 0x04, 0x00])[1:] != (0x90, 0x00)
    finally:
        connection.disconnect()


def test_one_byte_and_multi_frame_raw_replies_over_hid(add_key):
    assert hid_vendor_reply(add_key(hid_key(faults={"vendorReplyHex": "90"}))["node"]) == b"\x90"
    assert hid_vendor_reply(add_key(hid_key(faults={"vendorReplyHex": LONG_REPLY.hex()}))["node"]) == LONG_REPLY


def test_vendor_no_reply_sends_nothing_but_the_key_goes_on(add_key):
    path = add_key(hid_key(faults={"vendorNoReply": True}))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        host.send_message(cid, CMD_VENDOR, GET_SERIAL)
        assert host.receive(timeout=1.0) is None
        assert host.transact(cid, CMD_PING, b"x") == (CMD_PING, b"x")


def test_hid_error_frame_answers_the_vendor_command(add_key):
    frames = vendor_frames(add_key(hid_key(faults={"hidErrorFrame": 6}))["node"])
    assert [(f.command, f.length, f.payload[0]) for f in frames] == [(CMD_ERROR, 1, 6)]


def test_no_init_reply_but_the_vendor_command_is_answered_on_broadcast(add_key):
    path = add_key(hid_key(serial=SERIAL, faults={"noInitReply": True}))["node"]
    with RawHidHost(path) as host:
        host.send_message(BROADCAST, CMD_INIT, os.urandom(8))
        assert host.receive(timeout=1.0) is None
        assert host.transact(BROADCAST, CMD_VENDOR, GET_SERIAL) == (CMD_VENDOR, bytes.fromhex("0012d6879000"))


def test_init_wrong_nonce_first_answers_twice_and_the_wrong_channel_is_refused(add_key):
    path = add_key(hid_key(faults={"initWrongNonceFirst": True}))["node"]
    nonce = os.urandom(8)
    with RawHidHost(path) as host:
        host.send_message(BROADCAST, CMD_INIT, nonce)
        answers = host.receive_all()
        assert [frame.command for frame in answers] == [CMD_INIT, CMD_INIT]
        assert answers[0].payload[:8] != nonce and answers[1].payload[:8] == nonce
        wrong_cid, cid = (struct.unpack(">I", answer.payload[8:12])[0] for answer in answers)
        assert wrong_cid not in (cid, 0, BROADCAST)
        assert answers[0].payload[12:17] == answers[1].payload[12:17]   # versions and capabilities
        # A host that took the wrong answer finds out at its first request.
        assert host.transact(wrong_cid, CMD_PING, b"x") == (CMD_ERROR, bytes([0x0B]))   # INVALID_CHANNEL
        assert host.transact(cid, CMD_PING, b"x") == (CMD_PING, b"x")


def test_keepalive_before_vendor_reply(add_key):
    frames = vendor_frames(add_key(hid_key(faults={"keepaliveBeforeVendorReply": 1}))["node"])
    assert [frame.command for frame in frames] == [CMD_KEEPALIVE, CMD_VENDOR]


def test_other_channel_frames_among_the_reply(add_key):
    path = add_key(hid_key(faults={"otherChannelFrames": 5, "vendorReplyHex": LONG_REPLY.hex()}))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        host.send_message(cid, CMD_VENDOR, GET_SERIAL)
        frames = host.receive_all(timeout=0.5)
    pattern = "".join("R" if frame.cid == cid else "F" for frame in frames)
    assert pattern == "FFRFRFRFR"   # one before each of the four reply frames, the fifth up front
    reply_frames = [frame for frame in frames if frame.cid == cid]
    data = reply_frames[0].payload + b"".join(frame.payload for frame in reply_frames[1:])
    assert data[:len(LONG_REPLY)] == LONG_REPLY


def test_bad_sequence_in_the_reply(add_key):
    frames = vendor_frames(add_key(hid_key(faults={"badSequence": True, "vendorReplyHex": LONG_REPLY.hex()}))["node"])
    assert [frame.sequence for frame in frames[1:]] == [1, 1, 2]


def test_declared_length_overrides_bcnt_and_fills_the_reply(add_key):
    frames = vendor_frames(add_key(hid_key(faults={"declaredLength": 5000}))["node"])
    assert frames[0].length == 5000
    assert len(frames) == 1 + -(-(5000 - 57) // 59)
    data = frames[0].payload + b"".join(frame.payload for frame in frames[1:])
    assert data[:6].hex() == "0012d6879000" and not any(data[6:5000])


def wait_until_gone(node: str, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while Path(node).exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    return not Path(node).exists()


@pytest.mark.parametrize("transport", ["hid", "pcsc"])
def test_vanish_after_commands_unplugs_the_key(add_key, control, transport):
    faults = {"vanishAfterCommands": 2}
    if transport == "hid":
        added = add_key(hid_key(faults=faults))
        with RawHidHost(added["node"]) as host:
            cid = host.init()
            assert host.transact(cid, CMD_CBOR, b"\x04")[0] == CMD_CBOR
            assert host.transact(cid, CMD_PING, b"not counted") == (CMD_PING, b"not counted")
            assert host.transact(cid, CMD_VENDOR, GET_SERIAL)[0] == CMD_VENDOR
        assert wait_until_gone(added["node"], timeout=5.0)
        assert not Path(added["node"] + ".info").exists()
    else:
        added = add_key(pcsc_key(faults=faults))
        pcsc_vendor_reply()
        pcsc_vendor_reply()
        deadline = time.monotonic() + 5
        while control.key_state(added["id"])["plugged"] and time.monotonic() < deadline:
            time.sleep(0.02)
        with pytest.raises(NoCardException):
            readers()[0].createConnection().connect()
    assert control.key_state(added["id"])["plugged"] is False


def test_a_vanishing_hid_key_stays_until_the_host_has_read_its_last_answer(add_key, control):
    added = add_key(hid_key(serial=SERIAL, faults={"vanishAfterCommands": 2}))
    with RawHidHost(added["node"]) as host:
        cid = host.init()
        assert host.transact(cid, CMD_CBOR, b"\x04")[0] == CMD_CBOR
        host.send_message(cid, CMD_VENDOR, GET_SERIAL)   # the last command
        time.sleep(0.3)
        # A hang-up beside the answer would make hidapi and libfido2 drop the answer.
        assert host.poll_events() == select.POLLIN
        assert host.read_message(cid) == (CMD_VENDOR, bytes.fromhex("0012d6879000"))
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            host.send_message(cid, CMD_VENDOR, GET_SERIAL)
        assert host.closed_by_key(timeout=1.0)   # once read, the key goes without waiting out its grace
    assert wait_until_gone(added["node"], timeout=5.0)
    assert control.stats(added["id"])["commands"] == 2


def test_a_vanishing_hid_key_serves_no_other_host_after_its_last_answer(add_key, control):
    added = add_key(hid_key(faults={"vanishAfterCommands": 1}, latencyMs={"getInfo": 300}))
    with RawHidHost(added["node"]) as last, RawHidHost(added["node"]) as other:
        last_cid, other_cid = last.init(), other.init()
        last.send_message(last_cid, CMD_CBOR, b"\x04")
        time.sleep(0.1)
        other.send_message(other_cid, CMD_VENDOR, GET_SERIAL)   # one key, one transaction at a time
        assert other.read_message(other_cid) == (CMD_ERROR, bytes([ERR_CHANNEL_BUSY]))
        time.sleep(0.5)   # the getInfo has been answered, and not yet read
        other.send_message(other_cid, CMD_VENDOR, GET_SERIAL)   # after the last answer: never served
        with RawHidHost(added["node"]) as newcomer:
            assert newcomer.closed_by_key()
        assert last.read_message(last_cid)[0] == CMD_CBOR
        # The other file saw the getInfo's keep-alives and answer, as every file does, then the key left.
        seen = other.read_until_closed()
        assert seen is not None and all(frame.cid == last_cid for frame in seen)
        messages = [frame.command for frame in seen if frame.is_init]
        assert messages[-1] == CMD_CBOR and set(messages[:-1]) <= {CMD_KEEPALIVE}
    assert control.stats(added["id"])["commands"] == 1


def test_a_vanishing_hid_key_does_not_wait_for_ever_for_a_host_that_never_reads(add_key):
    added = add_key(hid_key(faults={"vanishAfterCommands": 1}))
    with RawHidHost(added["node"]) as host:
        host.send_message(host.init(), CMD_VENDOR, GET_SERIAL)
        assert wait_until_gone(added["node"], timeout=VANISH_GRACE + 5.0)
        assert host.poll_events() & select.POLLHUP


def test_a_vanishing_token_hands_out_its_whole_last_answer_first(add_key, control):
    added = add_key(pcsc_key(faults={"vanishAfterCommands": 1}))
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        assert connection.transmit(list(SELECT_FIDO))[1:] == (0x90, 0x00)
        data, sw1, sw2 = connection.transmit(list(GET_INFO_IN_PIECES))
        answer = bytes(data)
        while sw1 == 0x61:
            data, sw1, sw2 = connection.transmit([0x00, 0xC0, 0x00, 0x00, sw2])
            answer += bytes(data)
        assert (sw1, sw2) == (0x90, 0x00)
        assert answer[0] == 0 and cbor2.loads(answer[1:])[0x0E] == 7   # status OK, firmware version
        with pytest.raises(CardConnectionException):
            connection.transmit(list(GET_SERIAL))
    finally:
        with contextlib.suppress(CardConnectionException):
            connection.disconnect()
    stats = control.stats(added["id"])
    assert (stats["commands"], stats["apdus"]) == (1, 3)   # the GET DATA never reached the token


def test_atr_hex_replaces_the_atr(add_key):
    atr = "3b8a800131415442434445464748"
    add_key(pcsc_key(faults={"atrHex": atr}))
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        assert bytes(connection.getATR()).hex() == atr
    finally:
        connection.disconnect()


def test_vendor_latency_delays_the_reply_without_keepalives(add_key):
    path = add_key(hid_key(latencyMs={"vendor": 300}))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        started = time.monotonic()
        host.send_message(cid, CMD_VENDOR, GET_SERIAL)
        frames = host.receive_all(timeout=1.0)
    assert time.monotonic() - started >= 0.3
    assert [frame.command for frame in frames] == [CMD_VENDOR]
    assert struct.unpack(">H", frames[0].payload[4:6])[0] == 0x9000


GET_INFO_MESSAGE = bytes.fromhex("80100000010400")      # NFCCTAP_MSG getInfo
GET_PIN_RETRIES_MESSAGE = bytes.fromhex("8010000006" "06a20101020100")
POLL_AUTHENTICATOR = bytes.fromhex("8011000000")
GET_RESPONSE = bytes.fromhex("00C0000000")


def card_answers(apdus: list[bytes]) -> list[tuple[bytes, str]]:
    """What the card in reader slot 0 answers to `apdus` (data, status word), after selecting the FIDO applet."""
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        assert connection.transmit(list(SELECT_FIDO))[1:] == (0x90, 0x00)
        answers = []
        for apdu in apdus:
            data, sw1, sw2 = connection.transmit(list(apdu))
            answers.append((bytes(data), f"{sw1:02x}{sw2:02x}"))
        return answers
    finally:
        connection.disconnect()


@pytest.mark.parametrize("fault, follow_up, status", [
    ("endlessKeepAlive", POLL_AUTHENTICATOR, "9100"),
    ("endlessMoreData", GET_RESPONSE, "6100"),
])
def test_an_endless_answer_never_ends_over_pcsc_but_only_for_its_class(add_key, control, fault, follow_up, status):
    key_id = add_key(pcsc_key(serial=SERIAL, pin="123456", faults={fault: "getInfo"}))["id"]
    assert card_answers([GET_INFO_MESSAGE] + [follow_up] * 20) == [(b"", status)] * 21
    assert control.stats(key_id)["ctap"] == {"getInfo": 1}
    # Another class is answered as usual: CTAP status 00 and the retry count.
    [(data, status_word)] = card_answers([GET_PIN_RETRIES_MESSAGE])
    assert (data[:1], status_word) == (b"\x00", "9000")


def test_an_endless_keep_alive_over_hid_ends_only_with_a_cancel(add_key):
    path = add_key(hid_key(serial=SERIAL, faults={"endlessKeepAlive": "any"}))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        host.send_message(cid, CMD_CBOR, b"\x04")
        frames = [host.receive() for _ in range(5)]
        assert all(frame is not None and frame.command == CMD_KEEPALIVE for frame in frames)
        host.send_message(cid, 0x11, b"")    # CANCEL
        command, reply = host.read_message(cid)
    assert (command, reply) == (CMD_CBOR, bytes([0x2D]))   # CTAP2_ERR_KEEPALIVE_CANCEL


@pytest.mark.parametrize("kind", ["otherChannel", "wrongNonce"])
def test_a_frame_flood_answers_an_init_until_the_hosts_next_frame(add_key, control, kind):
    added = add_key(hid_key(faults={"frameFlood": kind, "frameFloodFromInit": 2}))
    nonce = os.urandom(8)
    with RawHidHost(added["node"]) as host:
        cid = host.init()                                 # the first INIT since plug-in is answered
        host.send_message(BROADCAST, CMD_INIT, nonce)     # the second is not: frames flood in instead
        started = time.monotonic()
        flood = [host.receive(timeout=1.0) for _ in range(200)]
        elapsed = time.monotonic() - started
        assert all(frame is not None for frame in flood)
        if kind == "otherChannel":
            assert {frame.cid for frame in flood}.isdisjoint({cid, BROADCAST})
        else:
            assert all(frame.cid == BROADCAST and frame.command == CMD_INIT and frame.payload[:8] != nonce
                       for frame in flood)
        assert elapsed > 0.1      # a full-speed endpoint's pace (one a millisecond), not a busy loop
        # The host's next frame ends the flood and is served as usual.
        assert host.transact(cid, CMD_PING, b"x") == (CMD_PING, b"x")
        assert host.receive_all(timeout=0.3) == []
        host.send_message(BROADCAST, CMD_INIT, nonce)     # every later INIT floods as well
        assert host.receive(timeout=1.0) is not None
    assert control.stats(added["id"])["hidFramesOut"] > 200


def delete_a_credential(transport: str, added: dict) -> Exception:
    """What the host gets when it deletes the first credential of the demo key: the exception raised."""
    device = open_fido2_device(added["node"], timeout=1.0) if transport == "hid" \
        else CtapPcscDevice(readers()[0].createConnection(), readers()[0].name)
    try:
        ctap = Ctap2(device)
        client_pin = ClientPin(ctap)
        token = client_pin.get_pin_token(DEMO_PIN, ClientPin.PERMISSION.CREDENTIAL_MGMT)
        with pytest.raises(Exception) as raised:
            CredentialManagement(ctap, client_pin.protocol, token).delete_cred(
                {"id": bytes.fromhex("00010203040506070809"), "type": "public-key"})
        return raised.value
    finally:
        device.close()


@pytest.mark.parametrize("transport", ["hid", "pcsc"])
def test_a_lost_answer_comes_after_the_command_was_carried_out(add_key, control, transport):
    faults = {"loseAnswerOf": "credMgmt.deleteCredential"}
    added = add_key(hid_key(faults=faults) if transport == "hid" else pcsc_key(faults=faults))
    failure = delete_a_credential(transport, added)
    state = control.key_state(added["id"])
    assert "00010203040506070809" not in [c["credentialId"] for c in state["credentials"]]   # deleted
    assert control.stats(added["id"])["ctap"]["credMgmt.deleteCredential"] == 1
    if transport == "hid":
        assert isinstance(failure, socket.timeout)      # no frame came: the key stays and serves on
        assert state["plugged"] is True
        assert hid_vendor_reply(added["node"]).hex() == "0012d6879000"
    else:
        assert isinstance(failure, CardConnectionException)   # SCardTransmit failed: the card left
        deadline = time.monotonic() + 5
        while control.key_state(added["id"])["plugged"] and time.monotonic() < deadline:
            time.sleep(0.02)
        assert control.key_state(added["id"])["plugged"] is False
        with pytest.raises(NoCardException):
            readers()[0].createConnection().connect()


@pytest.mark.parametrize("transport", ["hid", "pcsc"])
def test_an_error_answer_hits_only_the_commands_named(add_key, control, transport):
    faults = {"errorAnswerOf": "clientPin.getPINRetries"}
    added = add_key(hid_key(faults=faults) if transport == "hid" else pcsc_key(faults=faults))
    device = open_fido2_device(added["node"]) if transport == "hid" \
        else CtapPcscDevice(readers()[0].createConnection(), readers()[0].name)
    try:
        client_pin = ClientPin(Ctap2(device))
        with pytest.raises(CtapError) as raised:
            client_pin.get_pin_retries()
        assert raised.value.code == CtapError.ERR.OTHER
        # Any other command is answered as always.
        assert client_pin.get_pin_token(DEMO_PIN, ClientPin.PERMISSION.CREDENTIAL_MGMT)
    finally:
        device.close()
    assert control.stats(added["id"])["ctap"]["clientPin.getPINRetries"] == 1


@pytest.mark.parametrize("transport", ["hid", "pcsc"])
def test_a_lost_vendor_answer(add_key, control, transport):
    if transport == "hid":
        path = add_key(hid_key(faults={"loseAnswerOf": "vendor"}))["node"]
        with RawHidHost(path) as host:
            cid = host.init()
            host.send_message(cid, CMD_VENDOR, GET_SERIAL)
            assert host.receive(timeout=1.0) is None
            assert host.transact(cid, CMD_PING, b"x") == (CMD_PING, b"x")
        return
    key_id = add_key(pcsc_key(faults={"loseAnswerOf": "any"}))["id"]
    with pytest.raises(CardConnectionException):
        pcsc_vendor_reply()
    assert control.stats(key_id)["vendor"] == {"getSerial": 1}


# --- APDUs a card holds unanswered --------------------------------------------------------------------

HOLD_MS = 1000
CRED_MGMT_METADATA_MESSAGE = bytes.fromhex("8010000004" "0aa10101" "00")   # without a token: refused, at once


def timed_transmit(connection, apdu: bytes) -> tuple[float, str]:
    """How long the card took to answer, and its status word."""
    started = time.monotonic()
    _, sw1, sw2 = connection.transmit(list(apdu))
    return time.monotonic() - started, f"{sw1:02x}{sw2:02x}"


@pytest.mark.parametrize("held_class, held, answered_at_once", [
    ("select", [SELECT_FIDO], [GET_SERIAL, GET_INFO_MESSAGE]),
    ("vendor", [GET_SERIAL], [SELECT_FIDO, GET_INFO_MESSAGE]),
    ("getInfo", [GET_INFO_MESSAGE], [SELECT_FIDO, GET_SERIAL, GET_PIN_RETRIES_MESSAGE]),
    ("clientPin", [GET_PIN_RETRIES_MESSAGE], [SELECT_FIDO, GET_INFO_MESSAGE, CRED_MGMT_METADATA_MESSAGE]),
    ("credMgmt", [CRED_MGMT_METADATA_MESSAGE], [SELECT_FIDO, GET_PIN_RETRIES_MESSAGE]),
    ("any", [SELECT_FIDO, GET_SERIAL, GET_INFO_MESSAGE], []),
])
def test_a_held_apdu_is_answered_after_the_hold_and_only_its_class_is_held(add_key, held_class, held,
                                                                          answered_at_once):
    add_key(pcsc_key(serial=SERIAL, faults={"holdApdu": held_class, "holdApduMs": HOLD_MS}))
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        # SELECT first, so that the CTAP commands reach the applet; then each APDU in turn.
        apdus = [SELECT_FIDO] + [apdu for apdu in held + answered_at_once if apdu != SELECT_FIDO]
        timings = {apdu: timed_transmit(connection, apdu) for apdu in apdus}
    finally:
        connection.disconnect()
    for apdu, (seconds, status) in timings.items():
        assert status == "9000", apdu.hex()   # answered as usual, held or not
        if apdu in held:
            assert seconds >= HOLD_MS / 1000, apdu.hex()
        else:
            assert seconds < HOLD_MS / 2000, apdu.hex()   # far below the hold: never waited for it


def test_the_pieces_of_a_held_answer_are_held_too(add_key):
    add_key(pcsc_key(faults={"holdApdu": "getInfo", "holdApduMs": 300}))
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        assert timed_transmit(connection, SELECT_FIDO)[1] == "9000"
        started = time.monotonic()
        data, sw1, sw2 = connection.transmit(list(GET_INFO_IN_PIECES))
        timings = [time.monotonic() - started]
        while sw1 == 0x61:
            started = time.monotonic()
            data, sw1, sw2 = connection.transmit([0x00, 0xC0, 0x00, 0x00, 0x10])   # 16 bytes a piece
            timings.append(time.monotonic() - started)
    finally:
        connection.disconnect()
    assert len(timings) > 2 and min(timings) >= 0.3
    assert (sw1, sw2) == (0x90, 0x00)


def transmit_in_background(pool: ThreadPoolExecutor, apdu: bytes) -> tuple[Future, object]:
    connection = readers()[0].createConnection()
    connection.connect()
    return pool.submit(connection.transmit, list(apdu)), connection


def test_a_hold_without_end_lasts_until_the_card_leaves_and_that_apdu_is_never_answered(add_key, control):
    key_id = add_key(pcsc_key(serial=SERIAL, faults={"holdApdu": "vendor"}))["id"]
    with ThreadPoolExecutor(1) as pool:
        pending, connection = transmit_in_background(pool, GET_SERIAL)
        time.sleep(2.0)
        assert not pending.done()   # pcscd and vpcd have no time-out
        control.unplug(key_id)
        with pytest.raises(CardConnectionException):
            pending.result(timeout=10)   # the host gets a removed card
        with contextlib.suppress(CardConnectionException):
            connection.disconnect()
    assert control.stats(key_id)["vendor"] == {}   # the held command never reached the key
    control.replug(key_id)
    control.set(key_id, faults={})
    assert pcsc_vendor_reply().hex() == "0012d6879000"
    assert control.stats(key_id)["vendor"] == {"getSerial": 1}


def test_taking_the_fault_away_answers_a_held_apdu(add_key, control):
    key_id = add_key(pcsc_key(serial=SERIAL, faults={"holdApdu": "any"}))["id"]
    with ThreadPoolExecutor(1) as pool:
        pending, connection = transmit_in_background(pool, GET_SERIAL)
        time.sleep(1.0)
        assert not pending.done()
        control.set(key_id, faults={"holdApdu": "getInfo"})   # a fault that no longer names it
        data, sw1, sw2 = pending.result(timeout=10)
        connection.disconnect()
    assert bytes(data + [sw1, sw2]).hex() == "0012d6879000"
