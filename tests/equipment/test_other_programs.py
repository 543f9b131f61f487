"""Other programs beside the keys, seen by the peers (pyscard, a raw HID host) as they would see real ones:
a reader taken for itself, a card reset, a key kept busy by another host's transactions."""

from __future__ import annotations

import time
from typing import Callable, Iterator

import pytest
from smartcard import scard

from conftest import hid_key, pcsc_key
from hid_host import CMD_CANCEL, CMD_CBOR, CMD_ERROR, CMD_KEEPALIVE, CMD_PING, Received, RawHidHost
from simkeys.client import ControlClient, ControlRequestError, wait_until

GET_INFO = b"\x04"
SELECTION = b"\x0b"
ERR_CHANNEL_BUSY = 0x06
KEEPALIVE_PROCESSING, KEEPALIVE_UPNEEDED = 0x01, 0x02
KEEPALIVE_CANCEL = 0x2D
SELECT_FIDO = bytes.fromhex("00A4040008A0000006472F0001")


@pytest.fixture
def other_programs(control: ControlClient) -> Iterator[Callable[[dict], dict]]:
    """Starts other programs for one test and stops those still running when it ends."""
    started: list[int] = []

    def start(program: dict) -> dict:
        reply = control.start_other_program(program)
        started.append(reply["id"])
        return reply

    yield start
    for program_id in started:
        control.stop_other_program(program_id)


def listed(control: ControlClient, program_id: int) -> dict:
    """The program as the control interface lists it now."""
    return next(entry for entry in control.other_programs() if entry["id"] == program_id)


# --- PC/SC: a reader taken for itself, a card reset ------------------------------------------

class PcscPeer:
    """pyscard's own calls, each with its PC/SC return code."""

    def __init__(self) -> None:
        result, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        assert result == scard.SCARD_S_SUCCESS
        result, self.readers = scard.SCardListReaders(self.context, [])
        assert result == scard.SCARD_S_SUCCESS
        self.protocols: dict[int, int] = {}     # the protocol of each connection

    def close(self) -> None:
        scard.SCardReleaseContext(self.context)

    def connect(self, slot: int) -> tuple[int, int]:
        result, handle, protocol = scard.SCardConnect(self.context, self.readers[slot], scard.SCARD_SHARE_SHARED,
                                                      scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        self.protocols[handle] = protocol
        return result, handle

    def try_connect(self, slot: int) -> int:
        """The result of a shared connection to the card, closed again at once."""
        result, handle = self.connect(slot)
        if result == scard.SCARD_S_SUCCESS:
            scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)
        return result

    def state(self, slot: int) -> tuple[int, bytes]:
        """The reader's event state as pcscd reports it, and the card's ATR."""
        result, states = scard.SCardGetStatusChange(self.context, 0, [(self.readers[slot], scard.SCARD_STATE_UNAWARE)])
        assert result == scard.SCARD_S_SUCCESS
        _, event_state, atr = states[0]
        return event_state, bytes(atr)

    def transmit(self, handle: int, apdu: bytes) -> tuple[int, bytes]:
        result, response = scard.SCardTransmit(handle, self.protocols[handle], list(apdu))
        return result, bytes(response)


@pytest.fixture
def pcsc() -> Iterator[PcscPeer]:
    peer = PcscPeer()
    yield peer
    peer.close()


def test_a_reader_taken_for_good_refuses_everyone_and_shows_exclusive(add_key, other_programs, pcsc):
    add_key(pcsc_key(slot=0))
    _, atr = pcsc.state(0)

    program = other_programs({"kind": "pcscExclusive", "slot": 0})

    assert (program["state"], program["held"], program["holds"]) == ("running", True, 1)
    assert pcsc.try_connect(0) == scard.SCARD_E_SHARING_VIOLATION
    event_state, seen_atr = pcsc.state(0)
    assert event_state & scard.SCARD_STATE_EXCLUSIVE and event_state & scard.SCARD_STATE_PRESENT
    assert seen_atr == atr                           # the card is still seen, only not reached
    # The reader beside it is untouched.
    assert not pcsc.state(1)[0] & (scard.SCARD_STATE_EXCLUSIVE | scard.SCARD_STATE_INUSE)


def test_a_timed_hold_ends_by_itself_and_the_card_is_reached_again(control, add_key, other_programs, pcsc):
    add_key(pcsc_key(slot=0))
    program = other_programs({"kind": "pcscExclusive", "slot": 0, "holdMs": 500})
    started = time.monotonic()
    assert pcsc.try_connect(0) == scard.SCARD_E_SHARING_VIOLATION

    assert wait_until(lambda: pcsc.try_connect(0) == scard.SCARD_S_SUCCESS)
    assert 0.4 < time.monotonic() - started < 3.0
    ended = listed(control, program["id"])
    assert (ended["state"], ended["held"], ended["holds"]) == ("ended", False, 1)


def test_a_shared_connection_shows_in_use_and_a_later_taker_waits_for_it(control, add_key, other_programs, pcsc):
    add_key(pcsc_key(slot=0))
    result, handle = pcsc.connect(0)
    assert result == scard.SCARD_S_SUCCESS
    assert pcsc.state(0)[0] & scard.SCARD_STATE_INUSE

    # Delayed: it starts at once, and keeps asking while the shared connection stands.
    program = other_programs({"kind": "pcscExclusive", "slot": 0, "delayMs": 100})
    assert program["state"] == "waiting"
    time.sleep(0.5)
    assert pcsc.transmit(handle, SELECT_FIDO)[0] == scard.SCARD_S_SUCCESS
    refused = listed(control, program["id"])
    assert (refused["state"], refused["held"]) == ("running", False) and refused["refused"] > 0

    scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)
    assert wait_until(lambda: pcsc.try_connect(0) == scard.SCARD_E_SHARING_VIOLATION)


def test_a_holder_keeps_its_reader_when_the_readers_are_reordered(control, add_key, other_programs):
    add_key(pcsc_key(slot=0))
    other_programs({"kind": "pcscExclusive", "slot": 0})
    entries = sorted({reader["entry"] for reader in control.readers()})

    control.reorder_readers(entries[::-1])
    try:
        moved = next(reader["slot"] for reader in control.readers() if reader["key"] is not None)
        peer = PcscPeer()     # the restarted pcscd's readers
        try:
            assert wait_until(lambda: peer.try_connect(moved) == scard.SCARD_E_SHARING_VIOLATION)
            assert peer.try_connect(moved ^ 1) != scard.SCARD_E_SHARING_VIOLATION     # its neighbour
        finally:
            peer.close()
    finally:
        control.reorder_readers(entries)


def test_a_reset_waits_for_a_transaction_and_then_resets_the_card_for_everyone(control, add_key, other_programs,
                                                                             pcsc):
    add_key(pcsc_key(slot=0))
    result, handle = pcsc.connect(0)
    assert result == scard.SCARD_S_SUCCESS
    assert pcsc.transmit(handle, SELECT_FIDO)[1][-2:] == b"\x90\x00"
    assert scard.SCardBeginTransaction(handle) == scard.SCARD_S_SUCCESS

    program = other_programs({"kind": "pcscReset", "slot": 0, "delayMs": 1})
    time.sleep(0.5)
    assert listed(control, program["id"])["resets"] == 0          # it waits for the transaction
    assert pcsc.transmit(handle, SELECT_FIDO)[0] == scard.SCARD_S_SUCCESS

    assert scard.SCardEndTransaction(handle, scard.SCARD_LEAVE_CARD) == scard.SCARD_S_SUCCESS
    assert wait_until(lambda: listed(control, program["id"])["state"] == "ended")
    assert listed(control, program["id"])["resets"] == 1
    assert pcsc.transmit(handle, SELECT_FIDO)[0] == scard.SCARD_W_RESET_CARD
    scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)


@pytest.mark.parametrize("program, message", [
    ({"kind": "pcscExclusive", "slot": 1}, "No smart card inserted"),
    ({"kind": "pcscExclusive", "slot": 9}, "slot 9 does not exist"),
    ({"kind": "scdaemon", "slot": 0}, "program.kind: expected one of pcscExclusive, pcscReset, hidBusy"),
    ({"kind": "pcscReset", "slot": 0, "holdMs": 5}, "program: unknown field(s) holdMs"),
    ({"kind": "hidBusy", "key": 0, "mode": "transaction", "pauseMs": 5}, "only requests back to back pause"),
], ids=["no-card", "no-reader", "unknown-kind", "reset-holds-nothing", "pause-of-a-transaction"])
def test_programs_that_cannot_run_are_refused(control, add_key, program, message):
    add_key(pcsc_key(slot=0))
    before = len(control.other_programs())
    with pytest.raises(ControlRequestError) as refused:
        control.start_other_program(program)
    assert message in str(refused.value)
    assert len(control.other_programs()) == before


# --- HID: a key kept busy by another host --------------------------------------------------

def frames_on(host: RawHidHost, cid: int, seconds: float) -> list[Received]:
    """Every frame of channel `cid` the host sees for `seconds`."""
    deadline = time.monotonic() + seconds
    frames = []
    while (left := deadline - time.monotonic()) > 0:
        frame = host.receive(timeout=left)
        if frame is not None and frame.cid == cid:
            frames.append(frame)
    return frames


def mid_request(host: RawHidHost, cid: int) -> None:
    """Returns at a keep-alive of channel `cid`: its request runs on for a while."""
    while True:
        frame = host.receive()
        assert frame is not None, "no keep-alive"
        if frame.cid == cid and frame.command == CMD_KEEPALIVE:
            return


def test_requests_back_to_back_leave_another_channel_busy_but_init_answered(control, add_key, other_programs):
    key = add_key(hid_key(latencyMs={"getInfo": 300}))
    control.reset_stats(key["id"])
    program = other_programs({"kind": "hidBusy", "key": key["id"], "mode": "backToBack"})

    with RawHidHost(key["node"]) as host:
        cid = host.init()                                    # INIT is answered meanwhile
        assert cid != program["channel"]
        mid_request(host, program["channel"])
        assert host.transact(cid, CMD_CBOR, GET_INFO) == (CMD_ERROR, bytes([ERR_CHANNEL_BUSY]))
        mid_request(host, program["channel"])
        assert host.transact(cid, CMD_PING, b"?") == (CMD_ERROR, bytes([ERR_CHANNEL_BUSY]))
        # Its keep-alives and answers reach this file too, on its own channel.
        seen = frames_on(host, program["channel"], 0.8)
        assert {frame.command for frame in seen} >= {CMD_KEEPALIVE, CMD_CBOR}

    assert control.stats(key["id"])["channelBusy"] >= 2
    running = listed(control, program["id"])
    assert running["state"] == "running" and running["requests"] >= 2
    control.stop_other_program(program["id"])
    with RawHidHost(key["node"]) as host:
        cid = host.init()
        command, answer = host.transact(cid, CMD_CBOR, GET_INFO)
    assert (command, answer[0]) == (CMD_CBOR, 0)


def test_a_retry_finds_the_key_between_two_requests_back_to_back(add_key, other_programs):
    key = add_key(hid_key(latencyMs={"getInfo": 300}))
    other_programs({"kind": "hidBusy", "key": key["id"], "mode": "backToBack"})
    with RawHidHost(key["node"]) as host:
        cid = host.init()
        refused = 0
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            command, answer = host.transact(cid, CMD_PING, b"mine")
            if command != CMD_ERROR:
                break
            refused += 1
    assert (command, answer) == (CMD_PING, b"mine")
    assert refused >= 1


def test_a_request_waiting_for_a_touch_keeps_the_key_until_touched(control, add_key, other_programs):
    key = add_key(hid_key())
    started = time.monotonic()
    program = other_programs({"kind": "hidBusy", "key": key["id"], "mode": "transaction", "holdMs": 1000})
    with RawHidHost(key["node"]) as host:
        cid = host.init()
        assert host.transact(cid, CMD_CBOR, GET_INFO) == (CMD_ERROR, bytes([ERR_CHANNEL_BUSY]))
        host.send_message(cid, CMD_CANCEL, b"")           # another channel's CANCEL ends nothing
        seen = frames_on(host, program["channel"], 1.6)

    keepalives = [frame for frame in seen if frame.command == CMD_KEEPALIVE]
    assert keepalives and all(frame.payload[0] == KEEPALIVE_UPNEEDED for frame in keepalives)
    assert seen[-1].command == CMD_CBOR and seen[-1].payload[0] == 0      # touched: answered OK
    assert time.monotonic() - started >= 1.0
    touched = listed(control, program["id"])
    assert (touched["state"], touched["requests"]) == ("ended", 1)


def test_a_request_waiting_for_good_is_cancelled_when_its_program_stops(control, add_key, other_programs):
    key = add_key(hid_key())
    program = other_programs({"kind": "hidBusy", "key": key["id"], "mode": "transaction"})
    with RawHidHost(key["node"]) as host:
        cid = host.init()
        assert host.transact(cid, CMD_CBOR, GET_INFO) == (CMD_ERROR, bytes([ERR_CHANNEL_BUSY]))

        stopped = control.stop_other_program(program["id"])
        cancelled = [frame for frame in frames_on(host, program["channel"], 0.5) if frame.command == CMD_CBOR]
        command, answer = host.transact(cid, CMD_CBOR, GET_INFO)

    assert stopped["state"] == "ended"
    assert [frame.payload[0] for frame in cancelled] == [KEEPALIVE_CANCEL]
    assert (command, answer[0]) == (CMD_CBOR, 0)


def test_a_program_of_a_key_that_is_pulled_ends(control, add_key, other_programs):
    key = add_key(hid_key())
    program = other_programs({"kind": "hidBusy", "key": key["id"], "mode": "transaction"})
    control.unplug(key["id"])
    assert wait_until(lambda: listed(control, program["id"])["state"] == "ended")
    with pytest.raises(ControlRequestError, match="no plugged HID key"):
        control.start_other_program({"kind": "hidBusy", "key": key["id"]})
