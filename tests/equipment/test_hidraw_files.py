"""Several open files of one HID key's node, as hidraw gives them, and the CTAPHID faults of real keys.

A key has one endpoint: every file's output reports reach the one key, and
every input report reaches every open file (each keeps at most 63 unread;
newer ones are dropped for that file). Some keys hand out one channel id at
every INIT, send a keep-alive before every CBOR answer, or answer CTAP1 errors
as ERROR frames.
"""

from __future__ import annotations

import os
import struct
import subprocess
import time

import cbor2
import pytest
from fido2.ctap import STATUS
from fido2.ctap2 import Ctap2

from conftest import GET_SERIAL, hid_key
from hid_host import (BROADCAST, CMD_CBOR, CMD_ERROR, CMD_INIT, CMD_KEEPALIVE, CMD_PING, CMD_VENDOR, RawHidHost,
                      Received, open_fido2_device)

GET_INFO = b"\x04"
RING_CAPACITY = 63          # hidraw's 64 slots, one always free
SAME_CHANNEL_ID = 0x01000000
ERR_CHANNEL_BUSY = 0x06


def init_answer_cid(frame: Received) -> int:
    return struct.unpack(">I", frame.payload[8:12])[0]


def ping_payload(number: int) -> bytes:
    return number.to_bytes(2, "big")


# --- every file sees every report ----------------------------------------------------------------

def test_every_open_file_sees_every_input_report(add_key):
    path = add_key(hid_key())["node"]
    long_payload = os.urandom(300)   # an init frame and five continuation frames
    with RawHidHost(path) as first, RawHidHost(path) as second:
        first_cid = first.init()
        [seen_by_second] = second.receive_all()
        assert (seen_by_second.cid, seen_by_second.command) == (BROADCAST, CMD_INIT)
        assert init_answer_cid(seen_by_second) == first_cid
        second_cid = second.init()
        [seen_by_first] = first.receive_all()
        assert init_answer_cid(seen_by_first) == second_cid != first_cid

        assert first.transact(first_cid, CMD_PING, long_payload) == (CMD_PING, long_payload)
        # The same six frames reach the other file: only the channel id says whose they are.
        assert second.read_message(first_cid) == (CMD_PING, long_payload)
        assert second.receive_all() == []
        assert second.transact(second_cid, CMD_PING, b"two") == (CMD_PING, b"two")
        assert first.read_message(second_cid) == (CMD_PING, b"two")


def test_a_file_that_is_never_read_keeps_the_oldest_reports_and_does_not_hold_the_key_up(add_key, control):
    added = add_key(hid_key())
    pings = 100
    with RawHidHost(added["node"]) as idle, RawHidHost(added["node"]) as busy:
        control.reset_stats(added["id"])
        cid = busy.init()
        started = time.monotonic()
        for number in range(pings):
            assert busy.transact(cid, CMD_PING, ping_payload(number)) == (CMD_PING, ping_payload(number))
        assert time.monotonic() - started < 5.0   # never waits for the file nobody reads
        kept = idle.receive_all(timeout=0.3)
    # The ring kept what came first: the INIT answer and the first 62 pings; the newer ones were dropped.
    assert len(kept) == RING_CAPACITY
    assert (kept[0].command, init_answer_cid(kept[0])) == (CMD_INIT, cid)
    assert [frame.payload[:2] for frame in kept[1:]] == [ping_payload(n) for n in range(RING_CAPACITY - 1)]
    assert control.stats(added["id"])["hidReportsDropped"] == 1 + pings - RING_CAPACITY


def test_a_long_answer_reaches_a_reading_file_whole(add_key):
    # 85 frames: more than a ring holds; a host that reads keeps up with the endpoint's pace.
    path = add_key(hid_key(faults={"declaredLength": 5000}))["node"]
    with RawHidHost(path) as host, RawHidHost(path) as idle:
        cid = host.init()
        command, reply = host.transact(cid, CMD_VENDOR, GET_SERIAL)
        assert len(idle.receive_all()) == RING_CAPACITY
    assert command == CMD_VENDOR and len(reply) == 5000 and reply[:6].hex() == "0012d6879000"


# --- how many files are open at once --------------------------------------------------------------

def open_files(control, key_id: int) -> int:
    return control.stats(key_id)["maxOpenConnections"]


def test_max_open_connections_counts_the_files_open_at_the_same_time(add_key, control):
    added = add_key(hid_key())
    path, key_id = added["node"], added["id"]
    assert open_files(control, key_id) == 0   # none opened yet
    for _ in range(20):   # open, use and close, one after another, as fast as a host can
        with RawHidHost(path) as host:
            host.init()
    assert open_files(control, key_id) == 1
    with RawHidHost(path) as first, RawHidHost(path) as second:
        first.init()
        second.init()
        assert open_files(control, key_id) == 2
        control.reset_stats(key_id)
        assert open_files(control, key_id) == 2   # both are still open at once since the reset
    control.reset_stats(key_id)
    assert open_files(control, key_id) == 0


def test_a_libfido2_tool_opens_the_node_once_at_a_time(add_key, control):
    added = add_key(hid_key())
    control.reset_stats(added["id"])
    result = subprocess.run(["fido2-token", "-I", added["node"]], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    stats = control.stats(added["id"])
    assert stats["ctaphid"]["INIT"] >= 1 and stats["maxOpenConnections"] == 1


# --- one channel id for every INIT ---------------------------------------------------------------------

def test_same_channel_id_hands_out_one_id_at_every_init(add_key):
    path = add_key(hid_key(faults={"sameChannelId": True}))["node"]
    with RawHidHost(path) as first, RawHidHost(path) as second:
        assert {first.init(), second.init(), first.init()} == {SAME_CHANNEL_ID}
        # One file's answers are the other's now: its vendor answer arrives on the first file's channel.
        first.receive_all()
        assert second.transact(SAME_CHANNEL_ID, CMD_VENDOR, GET_SERIAL) == (CMD_VENDOR, bytes.fromhex("0012d6879000"))
        assert first.read_message(SAME_CHANNEL_ID) == (CMD_VENDOR, bytes.fromhex("0012d6879000"))


def answers_after(host: RawHidHost, cid: int, timeout: float) -> list[int]:
    """The commands of the messages on `cid` that come within `timeout` s, keep-alives and INIT answers left out."""
    return [frame.command for frame in host.receive_all(timeout=timeout)
            if frame.cid == cid and frame.is_init and frame.command not in (CMD_KEEPALIVE, CMD_INIT)]


@pytest.mark.parametrize("same_channel_id, init_on, answered", [
    (True, "broadcast", False),    # such a key starts over at every INIT: the getInfo is never answered
    (True, "channel", True),       # an INIT on the allocated channel resynchronises, as on any key
    (False, "broadcast", True),    # any other key allocates a channel and goes on
], ids=["same-id-broadcast", "same-id-channel", "plain-broadcast"])
def test_an_init_during_a_transaction(add_key, control, same_channel_id, init_on, answered):
    faults = {"sameChannelId": True} if same_channel_id else {}
    added = add_key(hid_key(faults=faults, latencyMs={"getInfo": 400}))
    with RawHidHost(added["node"]) as working, RawHidHost(added["node"]) as newcomer:
        cid = working.init()
        newcomer.receive_all()
        working.send_message(cid, CMD_CBOR, GET_INFO)
        first = working.receive()
        assert first is not None and first.command == CMD_KEEPALIVE   # the getInfo runs
        newcomer_cid = newcomer.init(BROADCAST if init_on == "broadcast" else cid)
        assert answers_after(working, cid, timeout=0.8) == ([CMD_CBOR] if answered else [])
        newcomer.receive_all()   # what the newcomer's file saw meanwhile, the getInfo's answer too
        # The key is free again: the next request is served, not told CHANNEL_BUSY.
        command, response = newcomer.transact(newcomer_cid, CMD_CBOR, GET_INFO)
        assert command == CMD_CBOR and response[0] == 0
    assert control.stats(added["id"])["ctap"]["getInfo"] == 2


def test_python_fido2_works_with_a_key_of_one_channel_id(add_key):
    path = add_key(hid_key(faults={"sameChannelId": True}))["node"]
    device = open_fido2_device(path)
    try:
        assert Ctap2(device).info.aaguid == bytes(range(16))
        assert device.ping(b"again") == b"again"
    finally:
        device.close()


# --- keep-alives and CTAP1 errors as frames ---------------------------------------------------------

def cbor_answer_frames(path: str, message: bytes) -> list[Received]:
    with RawHidHost(path) as host:
        cid = host.init()
        host.send_message(cid, CMD_CBOR, message)
        return host.receive_all(timeout=0.5)


@pytest.mark.parametrize("message", [GET_INFO, b"\x07"], ids=["answer", "error"])
def test_keepalive_before_cbor_goes_before_every_answer_however_fast(add_key, message):
    path = add_key(hid_key(faults={"keepaliveBeforeCbor": True}))["node"]
    frames = [frame for frame in cbor_answer_frames(path, message) if frame.is_init]
    assert [(frame.command, frame.payload[0]) for frame in frames[:1]] == [(CMD_KEEPALIVE, STATUS.PROCESSING)]
    assert [frame.command for frame in frames[1:]] == [CMD_CBOR]


def test_python_fido2_takes_the_keepalive_before_a_fast_answer(add_key):
    path = add_key(hid_key(faults={"keepaliveBeforeCbor": True}))["node"]
    statuses: list[int] = []
    device = open_fido2_device(path)
    try:
        response = device.call(CMD_CBOR, GET_INFO, on_keepalive=statuses.append)
    finally:
        device.close()
    assert statuses == [STATUS.PROCESSING]
    assert response[0] == 0 and cbor2.loads(response[1:])[0x0E] == 7


DELETE_WITHOUT_AN_ID = b"\x0a" + cbor2.dumps({1: 6, 2: {2: 5}})      # credMgmt deleteCredential, id not a map
GET_RETRIES_WITHOUT_SUBCOMMAND = b"\x06" + cbor2.dumps({1: 1})       # clientPIN without its subcommand


@pytest.mark.parametrize("message, status", [
    (b"\x07", 0x01),                               # INVALID_COMMAND: a command the key does not know
    (DELETE_WITHOUT_AN_ID, 0x02),                  # INVALID_PARAMETER
    (b"\x04\xa1", 0x12),                           # INVALID_CBOR: a CTAP2 error, a CBOR status as before
    (GET_RETRIES_WITHOUT_SUBCOMMAND, 0x14),        # MISSING_PARAMETER: likewise
], ids=["invalid-command", "invalid-parameter", "invalid-cbor", "missing-parameter"])
@pytest.mark.parametrize("as_frames", [False, True], ids=["plain", "ctap1-errors-as-frames"])
def test_ctap1_errors_as_error_frames(add_key, message, status, as_frames):
    path = add_key(hid_key(faults={"ctap1ErrorsAsFrames": True} if as_frames else {}))["node"]
    [frame] = cbor_answer_frames(path, message)
    expected = (CMD_ERROR if as_frames and status < 0x10 else CMD_CBOR, 1, status)
    assert (frame.command, frame.length, frame.payload[0]) == expected


def test_what_the_key_was_doing_ends_with_the_last_file(add_key):
    """Nobody can read the answer once no file has the node open: the next host finds the key free."""
    path = add_key(hid_key(faults={"endlessKeepAlive": "getInfo"}))["node"]
    for _ in range(3):
        with RawHidHost(path) as gone:
            gone.send_message(gone.init(), CMD_CBOR, GET_INFO)
            assert gone.receive().command == CMD_KEEPALIVE
        with RawHidHost(path) as host:
            assert host.transact(host.init(), CMD_PING, b"x") == (CMD_PING, b"x")
