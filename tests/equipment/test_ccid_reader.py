"""The simulated USB smart-card reader's firmware against a simulated token's card socket.

The kernel stage plays these readers on dummy_hcd (kernel_bridge/ccid_gadget.py); here the
firmware (kernel_bridge/ccid_reader.py) and its contacts (card_link.py) meet a token of transport
"ccid" served by the simulator in this process, without a kernel: the CCID answers a host gets,
the slot's changes, the time extensions of a slow card, and a card that leaves mid-command.
"""

from __future__ import annotations

import asyncio
import struct
import tempfile
from pathlib import Path
from typing import Awaitable, Callable

import pytest

from conftest import GET_SERIAL, SELECT_FIDO, build_settings
from kernel_bridge.card_link import CardLink
from kernel_bridge.ccid_reader import (ABORT, DATA_BLOCK, ESCAPE, ESCAPE_ANSWER, GET_PARAMETERS, GET_SLOT_STATUS,
                                       ICC_POWER_OFF, ICC_POWER_ON, MECHANICAL, PARAMETERS, SECURE, SLOT_STATUS,
                                       XFR_BLOCK, CcidReader, Command)
from simkeys.atr import maker_atr
from simkeys.card_socket import card_socket_path
from simkeys.keyfile import BuildSettings, KeyFile
from simkeys.pcsc_monitor import PcscMonitor
from simkeys.simulator import Simulator

SERIAL = 7654321
GET_INFO_MESSAGE = bytes.fromhex("801000000104")   # NFCCTAP_MSG: authenticatorGetInfo
# bStatus of the answers
ACTIVE, INACTIVE, ABSENT = 0x00, 0x01, 0x02
FAILED, TIME_EXTENSION = 0x40, 0x80
ICC_MUTE, CMD_NOT_SUPPORTED, BAD_SLOT = 0xFE, 0x00, 0x05


def token(**fields) -> dict:
    key = {"transport": "ccid", "slot": 0, "atrName": "maker", "serial": SERIAL, "pin": "123456"}
    key.update(fields)
    return key


def command(message_type: int, data: bytes = b"", slot: int = 0, sequence: int = 7) -> Command:
    return Command(message_type, slot, sequence, bytes(3), data)


def parse_answer(answer: bytes) -> tuple[int, int, int, int, bytes]:
    """Type, sequence number, bStatus, bError, data of an RDR_to_PC message."""
    message_type, length, _, sequence, status, error, _ = struct.unpack_from("<BIBBBBB", answer)
    assert len(answer) == 10 + length
    return message_type, sequence, status, error, answer[10:]


Scenario = Callable[[Simulator, CcidReader, Path], Awaitable[None]]


def run(keys: list[dict], scenario: Scenario) -> None:
    """Runs `scenario` beside a simulator serving `keys`, with a reader whose card is followed."""
    async def main() -> None:
        with tempfile.TemporaryDirectory() as work:
            card_dir = Path(work) / "cards"
            card_dir.mkdir()
            settings = build_settings()
            simulator = Simulator(BuildSettings(settings["ZelvaVendorId"], settings["PlovrinProductName"]),
                                  Path(work) / "vhid", Path(work) / "pcsc",
                                  KeyFile.from_json({"readers": 0, "keys": keys}), PcscMonitor(), card_dir)
            await simulator.load()
            try:
                await scenario(simulator, CcidReader(), card_dir)
            finally:
                await simulator.close()
    asyncio.run(asyncio.wait_for(main(), 60))


async def insert(reader: CcidReader, card_dir: Path) -> CardLink:
    card = await CardLink.connect(card_socket_path(card_dir, 0))
    reader.insert(card)
    return card


async def transfer(reader: CcidReader, apdu: bytes) -> tuple[int, int, bytes]:
    message_type, _, status, error, data = parse_answer(await reader.execute(command(XFR_BLOCK, apdu)))
    assert message_type == DATA_BLOCK
    return status, error, data


def test_a_card_powered_on_answers_its_atr_and_the_fido_applet_through_xfr_block():
    async def scenario(simulator: Simulator, reader: CcidReader, card_dir: Path) -> None:
        # A reader just plugged in with an empty slot says so once.
        assert reader.notification() == bytes([0x50, 0x02])
        assert reader.notification() is None
        assert parse_answer(await reader.execute(command(GET_SLOT_STATUS, sequence=3)))[:4] == \
            (SLOT_STATUS, 3, ABSENT, 0)
        assert parse_answer(await reader.execute(command(ICC_POWER_ON)))[2:4] == (FAILED | ABSENT, ICC_MUTE)

        await insert(reader, card_dir)
        assert reader.notification() == bytes([0x50, 0x03])
        assert parse_answer(await reader.execute(command(GET_SLOT_STATUS)))[2] == INACTIVE
        assert await transfer(reader, SELECT_FIDO) == (FAILED | INACTIVE, ICC_MUTE, b"")   # not powered
        message_type, sequence, status, _, atr = parse_answer(await reader.execute(command(ICC_POWER_ON,
                                                                                           sequence=9)))
        assert (message_type, sequence, status) == (DATA_BLOCK, 9, ACTIVE)
        assert atr == maker_atr(build_settings()["PlovrinProductName"].encode())
        # What reaches the card waits for it; the rest is answered at once (on the endpoint's thread).
        assert reader.answer_at_once(command(XFR_BLOCK, SELECT_FIDO)) is None
        assert reader.answer_at_once(command(GET_SLOT_STATUS)) is not None
        assert await transfer(reader, SELECT_FIDO) == (ACTIVE, 0, b"FIDO_2_0\x90\x00")
        assert await transfer(reader, GET_SERIAL) == (ACTIVE, 0, SERIAL.to_bytes(4, "big") + b"\x90\x00")
        assert (await transfer(reader, GET_INFO_MESSAGE))[2][0] == 0x00   # CTAP status: success
        message_type, _, status, _, parameters = parse_answer(await reader.execute(command(GET_PARAMETERS)))
        assert (message_type, status, len(parameters)) == (PARAMETERS, ACTIVE, 7)

        # Powered off (as pcscd does when its last client goes): the applet is no longer selected.
        assert parse_answer(await reader.execute(command(ICC_POWER_OFF)))[:3] == (SLOT_STATUS, 7, INACTIVE)
        await reader.execute(command(ICC_POWER_ON))
        assert await transfer(reader, GET_INFO_MESSAGE) == (ACTIVE, 0, b"\x69\x85")
        assert simulator.stats(0)["apdus"] == 4     # what reached the card: none before its power-on
    run([token()], scenario)


def test_the_reader_is_idle_once_its_card_is_powered_down_and_the_host_has_gone_quiet():
    # The kernel suite pulls a reader at a PIN prompt only once it is idle: pcscd's reader thread then
    # waits on the interrupt endpoint (and Debian 12's pcscd may stay stuck otherwise).
    async def scenario(simulator: Simulator, reader: CcidReader, card_dir: Path) -> None:
        await insert(reader, card_dir)
        await reader.execute(command(ICC_POWER_ON))
        assert not reader.is_idle(quiet=0)                    # a card powered is in use
        await reader.execute(command(ICC_POWER_OFF))
        assert reader.is_idle(quiet=0)
        assert not reader.is_idle(quiet=60)                   # the power-off itself was a command
        reader.answer_at_once(command(GET_SLOT_STATUS))
        assert not reader.is_idle(quiet=60)
    run([token()], scenario)


@pytest.mark.parametrize("message_type, answer_type, slot, error", [
    (ESCAPE, ESCAPE_ANSWER, 0, CMD_NOT_SUPPORTED),
    (SECURE, DATA_BLOCK, 0, CMD_NOT_SUPPORTED),          # no PIN pad
    (MECHANICAL, SLOT_STATUS, 0, CMD_NOT_SUPPORTED),
    (0x99, SLOT_STATUS, 0, CMD_NOT_SUPPORTED),            # no such command
    (XFR_BLOCK, DATA_BLOCK, 1, BAD_SLOT),                  # one slot only
])
def test_what_a_plain_contact_reader_does_not_do_fails_with_the_class_error(message_type, answer_type, slot,
                                                                            error):
    async def scenario(simulator: Simulator, reader: CcidReader, card_dir: Path) -> None:
        await insert(reader, card_dir)
        await reader.execute(command(ICC_POWER_ON))
        answer = parse_answer(await reader.execute(command(message_type, SELECT_FIDO, slot=slot, sequence=4)))
        assert answer[:4] == (answer_type, 4, FAILED | ACTIVE, error)
        assert parse_answer(await reader.execute(command(ABORT)))[2] == ACTIVE   # the card stays powered
        assert simulator.stats(0)["apdus"] == 0
    run([token()], scenario)


def test_a_card_taken_out_mid_command_fails_it_and_the_slot_tells_the_host():
    async def scenario(simulator: Simulator, reader: CcidReader, card_dir: Path) -> None:
        card = await insert(reader, card_dir)
        await reader.execute(command(ICC_POWER_ON))
        reader.notification()
        simulator.set(0, {"holdApdu": "select"}, None)
        held = asyncio.create_task(reader.execute(command(XFR_BLOCK, SELECT_FIDO)))
        await asyncio.sleep(0.2)
        assert not held.done()
        await simulator.unplug(0)
        assert parse_answer(await held)[2:4] == (FAILED | ABSENT, ICC_MUTE)
        await asyncio.wait_for(card.gone.wait(), 10)
        reader.remove(card)   # as the reader's contacts tell it
        assert reader.notification() == bytes([0x50, 0x02])
        assert parse_answer(await reader.execute(command(GET_SLOT_STATUS)))[2] == ABSENT

        # Put back, the card is powered afresh before anything reaches it.
        simulator.set(0, {}, None)
        await simulator.replug(0)
        await insert(reader, card_dir)
        assert reader.notification() == bytes([0x50, 0x03])
        assert await transfer(reader, SELECT_FIDO) == (FAILED | INACTIVE, ICC_MUTE, b"")
        await reader.execute(command(ICC_POWER_ON))
        assert await transfer(reader, SELECT_FIDO) == (ACTIVE, 0, b"FIDO_2_0\x90\x00")
    run([token()], scenario)


def test_a_slow_card_gets_time_extensions_and_a_lost_answer_takes_the_card_out():
    async def scenario(simulator: Simulator, reader: CcidReader, card_dir: Path) -> None:
        card = await insert(reader, card_dir)
        await reader.execute(command(ICC_POWER_ON))
        simulator.set(0, {"holdApdu": "select", "holdApduMs": 500}, None)
        select = command(XFR_BLOCK, SELECT_FIDO, sequence=5)
        held = asyncio.create_task(reader.execute(select))
        await asyncio.sleep(0.1)
        assert not held.done()
        extension = reader.time_extension(select)
        assert extension is not None and parse_answer(extension)[:4] == (DATA_BLOCK, 5, TIME_EXTENSION | ACTIVE, 1)
        assert parse_answer(await held)[2:] == (ACTIVE, 0, b"FIDO_2_0\x90\x00")
        assert reader.time_extension(command(GET_SLOT_STATUS)) is None

        simulator.set(0, {"loseAnswerOf": "getInfo"}, None)
        assert (await transfer(reader, GET_INFO_MESSAGE))[:2] == (FAILED | ABSENT, ICC_MUTE)
        await asyncio.wait_for(card.gone.wait(), 10)
        assert simulator.stats(0)["ctap"]["getInfo"] == 1   # carried out, its answer lost
    run([token()], scenario)
