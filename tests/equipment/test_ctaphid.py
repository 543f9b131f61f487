"""The CTAPHID front end on the virtual hidraw bus, seen from the host side.

python-fido2's HID device checks the ordinary exchanges; a raw host sends the
malformed and concurrent traffic a library would not.
"""

from __future__ import annotations

import os
import socket
import struct
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from fido2.ctap import STATUS
from fido2.ctap2 import Ctap2
from fido2.hid import CAPABILITY

from conftest import GET_SERIAL, hid_key
from hid_host import (BROADCAST, CMD_CANCEL, CMD_CBOR, CMD_ERROR, CMD_INIT, CMD_KEEPALIVE, CMD_MSG,
                      CMD_PING, CMD_VENDOR, REPORT_SIZE, RawHidHost, open_fido2_device)

GET_INFO = b"\x04"
ERR_INVALID_CMD, ERR_INVALID_LEN, ERR_INVALID_SEQ = 0x01, 0x03, 0x04
ERR_MSG_TIMEOUT, ERR_CHANNEL_BUSY, ERR_INVALID_CHANNEL = 0x05, 0x06, 0x0B
UNPLUG_ROUNDS = 150
CONNECTING_HOSTS = 4
HOST_TIMEOUT = 2.0   # seconds; an INIT unanswered for this long hangs a host like libfido2


def test_python_fido2_opens_the_node_pings_and_reads_the_info(add_key):
    path = add_key(hid_key(firmwareVersion=0x010203))["node"]
    device = open_fido2_device(path)
    try:
        assert device.capabilities & CAPABILITY.CBOR
        assert device.device_version == (1, 2, 3)
        payload = os.urandom(300)   # an init frame and five continuation frames each way
        assert device.ping(payload) == payload
        info = Ctap2(device).info
        assert info.aaguid == bytes(range(16))
        assert info.firmware_version == 0x010203
        assert info.options["clientPin"] is True
        assert info.pin_uv_protocols == [2, 1]
    finally:
        device.close()


def test_every_connection_gets_a_channel_of_its_own(add_key):
    path = add_key(hid_key())["node"]
    with RawHidHost(path) as first, RawHidHost(path) as second:
        channels = {first.init(), second.init(), first.init()}
    assert len(channels) == 3
    assert BROADCAST not in channels and 0 not in channels


@pytest.mark.parametrize("serial, reply_hex", [
    (1234567, "0012d687"),          # four bytes, most significant first
    (0, "00000000"),
    (2**40 + 5, "010000000005"),    # as many bytes as the number needs beyond four
])
def test_vendor_command_answers_the_serial_number(add_key, serial, reply_hex):
    path = add_key(hid_key(serial=serial))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        command, reply = host.transact(cid, CMD_VENDOR, GET_SERIAL)
    assert command == CMD_VENDOR
    assert reply.hex() == reply_hex + "9000"


def test_vendor_command_with_another_tag_is_refused(add_key):
    path = add_key(hid_key())["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        assert host.transact(cid, CMD_VENDOR, bytes.fromhex("00CA010108"))[1].hex() == "6a88"


def _bad_sequence(host: RawHidHost, cid: int) -> int:
    host.send_frame(struct.pack(">IBH", cid, 0x80 | CMD_PING, 100) + bytes(57))
    host.send_frame(struct.pack(">IB", cid, 1) + bytes(59))
    return cid


def _unallocated_channel(host: RawHidHost, cid: int) -> int:
    host.send_message(0x7FEEDDCC, CMD_PING, b"x")
    return 0x7FEEDDCC


def _broadcast_request(host: RawHidHost, cid: int) -> int:
    host.send_message(BROADCAST, CMD_CBOR, GET_INFO)
    return BROADCAST


def _unknown_command(host: RawHidHost, cid: int) -> int:
    host.send_message(cid, 0x7E, b"")
    return cid


def _overlong_message(host: RawHidHost, cid: int) -> int:
    host.send_frame(struct.pack(">IBH", cid, 0x80 | CMD_CBOR, 7610))
    return cid


def _missing_continuation(host: RawHidHost, cid: int) -> int:
    host.send_frame(struct.pack(">IBH", cid, 0x80 | CMD_PING, 100) + bytes(57))
    return cid


@pytest.mark.parametrize("send, error", [
    (_bad_sequence, ERR_INVALID_SEQ),
    (_unallocated_channel, ERR_INVALID_CHANNEL),
    (_broadcast_request, ERR_INVALID_CHANNEL),
    (_unknown_command, ERR_INVALID_CMD),
    (_overlong_message, ERR_INVALID_LEN),
    (_missing_continuation, ERR_MSG_TIMEOUT),
], ids=lambda value: getattr(value, "__name__", str(value)).strip("_"))
def test_malformed_requests_get_error_frames(add_key, send, error):
    path = add_key(hid_key())["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        error_cid = send(host, cid)
        frame = host.receive(timeout=2.0)
        assert frame is not None
        assert (frame.cid, frame.command, frame.length, frame.payload[0]) == (error_cid, CMD_ERROR, 1, error)
        # The channel still works afterwards.
        assert host.transact(cid, CMD_PING, b"still there") == (CMD_PING, b"still there")


def test_another_channel_is_told_busy_while_a_command_runs(add_key):
    path = add_key(hid_key(latencyMs={"getInfo": 400}))["node"]
    with RawHidHost(path) as host:
        slow, other = host.init(), host.init()
        host.send_message(slow, CMD_CBOR, GET_INFO)
        host.send_message(other, CMD_PING, b"?")
        busy = host.read_message(other)
        command, response = host.read_message(slow)
    assert busy == (CMD_ERROR, bytes([ERR_CHANNEL_BUSY]))
    assert command == CMD_CBOR and response[0] == 0


def test_slow_command_sends_keepalives_before_its_answer(add_key):
    path = add_key(hid_key(latencyMs={"default": 0, "getInfo": 450}))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        host.send_message(cid, CMD_CBOR, GET_INFO)
        frames = []
        while not frames or frames[-1].command == CMD_KEEPALIVE:
            frame = host.receive()
            assert frame is not None
            frames.append(frame)
    keepalives = frames[:-1]
    assert 3 <= len(keepalives) <= 5   # one every 100 ms of the 450
    assert all(frame.payload[0] == STATUS.PROCESSING for frame in keepalives)
    assert frames[-1].command == CMD_CBOR and frames[-1].payload[0] == 0


def test_python_fido2_sees_the_keepalives(add_key):
    path = add_key(hid_key(latencyMs={"getInfo": 250}))["node"]
    statuses = []
    device = open_fido2_device(path)
    try:
        response = device.call(CMD_CBOR, GET_INFO, on_keepalive=statuses.append)
    finally:
        device.close()
    assert statuses == [STATUS.PROCESSING]   # reported once per change
    assert response[0] == 0


def test_cancel_ends_a_slow_command_with_keepalive_cancel(add_key):
    path = add_key(hid_key(latencyMs={"getInfo": 5000}))["node"]
    with RawHidHost(path) as host:
        cid = host.init()
        started = time.monotonic()
        host.send_message(cid, CMD_CBOR, GET_INFO)
        first = host.receive()
        assert first is not None and first.command == CMD_KEEPALIVE
        host.send_message(cid, CMD_CANCEL, b"")
        command, response = host.read_message(cid)
    assert (command, response) == (CMD_CBOR, bytes([0x2D]))
    assert time.monotonic() - started < 4.0


def test_u2f_only_key_has_no_cbor(add_key):
    path = add_key(hid_key(fido2=False))["node"]
    with RawHidHost(path) as host:
        nonce = os.urandom(8)
        host.send_message(BROADCAST, CMD_INIT, nonce)
        answer = host.receive()
        assert answer is not None and answer.payload[:8] == nonce
        cid, capabilities = struct.unpack(">I", answer.payload[8:12])[0], answer.payload[16]
        assert not capabilities & CAPABILITY.CBOR
        assert host.transact(cid, CMD_CBOR, GET_INFO) == (CMD_ERROR, bytes([ERR_INVALID_CMD]))
        assert host.transact(cid, CMD_MSG, bytes.fromhex("0003000000")) == (CMD_MSG, b"U2F_V2\x90\x00")


def open_and_init(path: str) -> str:
    """How one host's open and INIT fared: "refused", "answered", "closed" or "silent" (the fault)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as connection:
        connection.settimeout(HOST_TIMEOUT)
        try:
            connection.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            return "refused"
        except socket.timeout:
            return "silent"
        try:
            connection.send(b"\0" + struct.pack(">IBH", BROADCAST, 0x80 | CMD_INIT, 8) + os.urandom(8))
            return "answered" if connection.recv(REPORT_SIZE) else "closed"
        except (ConnectionResetError, BrokenPipeError):
            return "closed"
        except socket.timeout:
            return "silent"


def test_unplugging_while_hosts_connect_leaves_no_host_unserved(add_key, control):
    added = add_key(hid_key())
    log = Path(control.environment()["simulatorLog"])
    logged_before = log.read_text()
    stop = threading.Event()

    def connect_until_stopped() -> Counter:
        outcomes: Counter = Counter()
        while not stop.is_set():
            outcomes[open_and_init(added["node"])] += 1
        return outcomes

    with ThreadPoolExecutor(CONNECTING_HOSTS) as pool:
        hosts = [pool.submit(connect_until_stopped) for _ in range(CONNECTING_HOSTS)]
        try:
            for _ in range(UNPLUG_ROUNDS):
                time.sleep(0.005)
                control.unplug(added["id"])
                control.replug(added["id"])
        finally:
            stop.set()
        outcomes = sum((host.result(timeout=3 * HOST_TIMEOUT) for host in hosts), Counter())
    assert outcomes["silent"] == 0, outcomes
    assert outcomes["answered"] > 0 and outcomes["refused"] > 0, outcomes   # both sides of the race ran
    assert log.read_text() == logged_before   # the simulator had nothing to complain about
