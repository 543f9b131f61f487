"""The control interface of the simulator, run over the demo key set."""

from __future__ import annotations

import json
import os
import socket
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Iterator

import pytest
from fido2.ctap2 import ClientPin, Ctap2, CredentialManagement
from smartcard.System import readers

from conftest import DEMO_PIN, GET_SERIAL, KEYS_DIR, SELECT_FIDO, build_settings, hid_key, pcsc_key
from hid_host import CMD_VENDOR, RawHidHost, open_fido2_device
from simkeys.client import ControlClient, ControlRequestError, byte_string
from simkeys.keyfile import KeyFile

try:
    from smartcard.pcsc.PCSCContext import PCSCContext
except ImportError:     # pyscard 2.1 and later (Debian 13) take a new context for every list
    PCSCContext = None

DEMO_TOKEN = 1                  # the demo token's key id; it sits in the first reader
DEMO_TOKEN_SERIAL = [0x00, 0x74, 0xCB, 0xB1]     # 7654321, as GET DATA answers it
HOSTILE_READER = "Shop \x1b]0;owned\x07 \u009b\u202e"   # well-formed UTF-8, so that pyscard can list it


def raw_request(line: bytes) -> dict:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(os.environ["SIMKEYS_CONTROL"])
        connection.sendall(line)
        return json.loads(connection.makefile("rb").readline())


def info_file(node: str) -> dict:
    """The node's description, its USB strings (hex in the file) as bytes."""
    fields: dict = dict(line.split("=", 1) for line in Path(node + ".info").read_text().splitlines())
    for name in ("manufacturer", "product", "serial"):
        fields[name] = bytes.fromhex(fields[name])
    return fields


def test_keys_of_the_key_file_keep_their_order_and_indexes(control):
    keys = control.list()[:3]
    assert [(key["id"], key["transport"], key["serial"]) for key in keys] == [
        (0, "hid", 1234567), (1, "pcsc", 7654321), (2, "hid", 42)]
    vhid_dir = Path(os.environ["VHID_DIR"])
    assert [keys[0]["node"], keys[2]["node"]] == [str(vhid_dir / "hidraw0"), str(vhid_dir / "hidraw1")]
    assert (keys[1]["slot"], keys[1]["reader"], keys[1]["path"]) == (0, readers()[0].name, "pcsc://slot0")


def test_node_description_file(control):
    node = control.list()[0]["node"]
    assert Path(node).is_socket()
    assert info_file(node) == {"vendor_id": str(build_settings()["ZelvaVendorId"]), "product_id": "4660",
                               "manufacturer": b"Zelva", "product": b"PlovrinMFA", "serial": b""}
    foreign = control.list()[2]["node"]
    assert info_file(foreign)["vendor_id"] == "4617"


def test_added_keys_take_the_lowest_free_index_and_a_replug_keeps_it(control, add_key):
    vhid_dir = Path(os.environ["VHID_DIR"])
    first, second = add_key(hid_key(usbSerial="A1")), add_key(hid_key())
    assert (first["node"], second["node"]) == (str(vhid_dir / "hidraw2"), str(vhid_dir / "hidraw3"))
    assert info_file(first["node"])["serial"] == b"A1"

    control.remove(first["id"])
    assert not Path(first["node"]).exists() and not Path(first["node"] + ".info").exists()
    assert add_key(hid_key())["node"] == first["node"]

    unplugged = control.unplug(second["id"])
    assert unplugged["plugged"] is False
    assert not Path(second["node"]).exists() and not Path(second["node"] + ".info").exists()
    assert control.replug(second["id"])["node"] == second["node"]
    assert Path(second["node"]).is_socket()


def test_add_returns_once_the_key_can_be_used(add_key):
    node = add_key(hid_key(serial=77))["node"]
    with RawHidHost(node) as host:
        assert host.transact(host.init(), CMD_VENDOR, GET_SERIAL)[1].hex() == "0000004d9000"
    add_key(pcsc_key(slot=1, serial=78))
    connection = readers()[1].createConnection()
    connection.connect()   # pcscd has seen the card already
    try:
        assert connection.transmit(list(GET_SERIAL))[0] == [0, 0, 0, 78]
    finally:
        connection.disconnect()


def test_state_is_a_key_file_with_ids(control):
    state = control.state()
    assert state["readers"] == 2
    assert [key["id"] for key in state["keys"]][:3] == [0, 1, 2]
    reloaded = KeyFile.from_json(state)
    demo = json.loads((KEYS_DIR / "demo.json").read_text())
    assert reloaded.keys[0].vendor_id == "maker"
    assert [c.credential_id.hex() for c in reloaded.keys[0].credentials] == \
        [c["credentialId"] for c in demo["keys"][0]["credentials"]]
    assert [key["plugged"] for key in state["keys"][:3]] == [True, True, True]


def test_set_replaces_faults_and_latency(control, add_key):
    key_id = add_key(hid_key())["id"]
    control.set(key_id, faults={"vendorStatusWord": 0x6A82, "badSequence": True}, latency_ms={"vendor": 5})
    assert control.key_state(key_id)["faults"] == {"vendorStatusWord": 0x6A82, "badSequence": True}
    assert control.key_state(key_id)["latencyMs"] == {"vendor": 5}
    control.set(key_id, faults={"hidErrorFrame": 6})
    assert control.key_state(key_id)["faults"] == {"hidErrorFrame": 6}
    control.set(key_id, faults={}, latency_ms={})
    assert "faults" not in control.key_state(key_id) and "latencyMs" not in control.key_state(key_id)
    real_key = {"sameChannelId": True, "omitFields": ["rp.id"], "announceTotalCredentials": 4_000_000}
    control.set(key_id, faults=real_key)
    assert control.key_state(key_id)["faults"] == real_key   # the state keeps them, to be read back


def test_stats_count_round_trips_per_command(control, add_key):
    added = add_key(hid_key())
    control.reset_stats()
    device = open_fido2_device(added["node"])
    try:
        ctap = Ctap2(device)
        client_pin = ClientPin(ctap)
        client_pin.get_pin_retries()
        token = client_pin.get_pin_token(DEMO_PIN, ClientPin.PERMISSION.CREDENTIAL_MGMT)
        CredentialManagement(ctap, client_pin.protocol, token).enumerate_rps()
        device.call(CMD_VENDOR, GET_SERIAL)
    finally:
        device.close()
    stats = control.stats(added["id"])
    assert stats["ctap"] == {
        "getInfo": 1,
        "clientPin.getPINRetries": 1,
        "clientPin.getKeyAgreement": 1,
        "clientPin.getPinUvAuthTokenUsingPinWithPermissions": 1,
        "credMgmt.enumerateRPsBegin": 1,
        "credMgmt.enumerateRPsGetNextRP": 1,
    }
    assert stats["vendor"] == {"getSerial": 1}
    assert stats["commands"] == 7
    assert stats["ctaphid"] == {"INIT": 1, "CBOR": 6, "VENDOR": 1}
    # The PIN token request needs continuation frames; every request gets one answer frame at least.
    assert stats["hidFramesIn"] > 8 and stats["hidFramesOut"] >= 8

    control.reset_stats(added["id"])
    cleared = control.stats(added["id"])
    assert (cleared["ctap"], cleared["commands"], cleared["hidFramesIn"]) == ({}, 0, 0)


def test_pcsc_stats_count_apdus(control):
    pcsc_id = control.list()[1]["id"]
    control.reset_stats()
    connection = readers()[0].createConnection()
    connection.connect()
    try:
        connection.transmit(list(GET_SERIAL))
        connection.transmit(list(SELECT_FIDO))
    finally:
        connection.disconnect()
    stats = control.stats(pcsc_id)
    assert (stats["apdus"], stats["vendor"], stats["ctap"]) == (2, {"getSerial": 1}, {})
    assert "maxOpenConnections" not in stats and "hidReportsDropped" not in stats   # a card has no node


@pytest.mark.parametrize("request_line, error", [
    (b'{"op": "fly"}\n', "unknown op 'fly'"),
    (b'{"op": "unplug", "id": 99}\n', "no key with id 99"),
    (b'{"op": "unplug", "id": "0"}\n', "no key with id '0'"),
    (b'{"op": "list"\n', "not JSON"),
    (b'[1, 2]\n', "a request is a JSON object"),
    (b'{"op": "add", "key": {"transport": "usb"}}\n', "key.transport: expected hid, pcsc or ccid"),
    (b'{"op": "add", "key": {"transport": "pcsc", "slot": 0}}\n', "slot 0 already holds key 1"),
    (b'{"op": "add", "key": {"transport": "pcsc", "slot": 5}}\n', "slot 5 does not exist"),
    (b'{"op": "set", "id": 0, "pin": "1"}\n', "set changes only faults and latencyMs"),
    (b'{"op": "set", "id": 0, "faults": {"smoke": true}}\n', "unknown fault 'smoke'"),
    (b'{"op": "set", "id": 0, "latencyMs": {"slow": 1}}\n', "unknown latency class 'slow'"),
    (b'{"op": "set", "id": 1, "faults": {"sameChannelId": true}}\n', "key 1.faults.sameChannelId: only a HID"),
    (b'{"op": "add-reader"}\n', "add-reader: give name or nameHex"),
    (b'{"op": "add-reader", "nameHex": "41220a"}\n', "add-reader: pcscd's configuration cannot carry"),
    (b'{"op": "add-reader", "name": "Virtual PCD A"}\n', "a reader entry named b'Virtual PCD A' exists"),
    (b'{"op": "add-reader", "name": "B", "position": 2}\n', "position 2: expected 0 to 1"),
    (b'{"op": "remove-reader", "entry": 7}\n', "no reader entry with id 7"),
    (b'{"op": "reorder-readers", "entries": []}\n', "expected every reader entry's id once"),
    (b'{"op": "hold-reader", "slot": 2}\n', "slot 2 does not exist: there are 2 readers"),
    (b'{"op": "add", "key": {"transport": "ccid", "atrName": "maker"}}\n', "needs the simulator's --card-dir"),
], ids=["unknown-op", "unknown-id", "id-as-text", "bad-json", "not-object", "bad-key",
        "slot-taken", "no-such-slot", "set-other-field", "unknown-fault", "unknown-latency", "hid-fault-on-a-card",
        "reader-without-name", "reader-name-pcscd-cannot-hold", "reader-name-taken", "reader-position",
        "no-such-entry", "reorder-without-every-entry", "hold-no-such-slot", "ccid-without-kernel-readers"])
def test_bad_requests_get_an_error_and_change_nothing(control, request_line, error):
    before = control.state()
    reply = raw_request(request_line)
    assert list(reply) == ["error"]
    assert error in reply["error"]
    assert control.state() == before


def test_client_raises_on_error_replies(control):
    with pytest.raises(ControlRequestError, match="no key with id 42"):
        control.replug(42)


def test_environment_names_the_equipment(control):
    environment = control.environment()
    assert environment["VHID_DIR"] == os.environ["VHID_DIR"]
    assert environment["PCSCLITE_CSOCK_NAME"] == os.environ["PCSCLITE_CSOCK_NAME"]
    assert environment["SIMKEYS_CONTROL"] == os.environ["SIMKEYS_CONTROL"]
    assert os.environ["LD_PRELOAD"].split()[0] == environment["vhidLibrary"]
    for pid in (environment["simulatorPid"], environment["pcscdPid"]):
        os.kill(pid, 0)   # both alive


@pytest.fixture
def demo_readers(control: ControlClient) -> Iterator[ControlClient]:
    """Gives the readers back as the demo key set has them when the test ends."""
    yield control
    demo_entry = 0
    for reader in control.readers():
        if reader["entry"] != demo_entry and reader["slot"] % 2 == 0:
            control.remove_reader(reader["entry"])
    if control.readers()[0]["held"]:
        control.release_reader(0)
    renew_pcsc_context()


def renew_pcsc_context() -> None:
    """A change of the readers restarts pcscd, which ends every context, and older pyscard keeps one for its lists."""
    if PCSCContext is not None:
        PCSCContext().renewContext()


def fresh_readers() -> list:
    """pyscard's readers through a new context."""
    renew_pcsc_context()
    return readers()


def reader_names() -> list[str]:
    return [reader.name for reader in fresh_readers()]


def serial_from(slot: int) -> list[int]:
    connection = fresh_readers()[slot].createConnection()
    connection.connect()
    try:
        return connection.transmit(list(GET_SERIAL))[0]
    finally:
        connection.disconnect()


def test_readers_lists_pcscds_readers_and_the_card_in_each(control):
    assert control.readers() == [
        {"entry": 0, "slot": 0, "reader": "Virtual PCD A 00 00", "path": "pcsc://slot0", "held": False,
         "key": DEMO_TOKEN},
        {"entry": 0, "slot": 1, "reader": "Virtual PCD A 00 01", "path": "pcsc://slot1", "held": False,
         "key": None},
    ]
    assert reader_names() == ["Virtual PCD A 00 00", "Virtual PCD A 00 01"]


def test_readers_come_in_and_are_reordered_and_a_card_stays_in_its_reader(demo_readers):
    control = demo_readers
    added = control.add_reader(HOSTILE_READER, position=0)
    new_entry = added[0]["entry"]
    hostile_readers = [HOSTILE_READER + " 00 00", HOSTILE_READER + " 00 01"]
    assert [reader["reader"] for reader in added] == hostile_readers + ["Virtual PCD A 00 00", "Virtual PCD A 00 01"]
    assert reader_names() == [reader["reader"] for reader in added]          # pcscd's order, at once
    assert control.list()[DEMO_TOKEN]["path"] == "pcsc://slot2"              # the token went with its reader
    assert serial_from(2) == DEMO_TOKEN_SERIAL
    state = control.state()
    assert state["readerEntries"] == [{"name": HOSTILE_READER}, {"name": "Virtual PCD A"}]
    assert "readers" not in state and state["keys"][DEMO_TOKEN]["slot"] == 2

    reordered = control.reorder_readers([0, new_entry])
    assert reader_names() == ["Virtual PCD A 00 00", "Virtual PCD A 00 01"] + hostile_readers
    assert reordered[0]["key"] == DEMO_TOKEN and serial_from(0) == DEMO_TOKEN_SERIAL

    control.remove_reader(new_entry)
    assert reader_names() == ["Virtual PCD A 00 00", "Virtual PCD A 00 01"]


def test_raw_bytes_name_a_reader(demo_readers):
    from simkeys.pcsc_client import list_readers   # pyscard cannot list a name that is not UTF-8
    name = b"Raw \xff\xfe \xc2\x9b"
    added = demo_readers.add_reader(name)
    assert [byte_string(reader, "reader") for reader in added[2:]] == [name + b" 00 00", name + b" 00 01"]
    assert added[2]["readerHex"] == (name + b" 00 00").hex() and "reader" not in added[2]
    assert list_readers()[2:] == [name + b" 00 00", name + b" 00 01"]


def test_a_removed_reader_takes_its_card_out(demo_readers, add_key):
    control = demo_readers
    spare_entry = control.add_reader("Spare")[2]["entry"]
    key_id = add_key(pcsc_key(slot=3, serial=88))["id"]
    assert serial_from(3) == [0, 0, 0, 88]
    control.remove_reader(spare_entry)
    assert control.list()[-1] == {"id": key_id, "transport": "pcsc", "plugged": False, "serial": 88,
                                  "entry": spare_entry, "slot": None, "reader": None, "path": None}
    with pytest.raises(ControlRequestError, match=f"the reader of key {key_id} has been removed"):
        control.replug(key_id)
    assert serial_from(0) == DEMO_TOKEN_SERIAL    # the other card was put back into its reader


def test_a_held_reader_keeps_other_clients_waiting_until_it_is_released(demo_readers):
    control = demo_readers
    assert control.hold_reader(0)[0]["held"] is True
    control.replug(DEMO_TOKEN)    # pcscd ends a transaction when the card leaves; the holder takes it again
    with ThreadPoolExecutor(max_workers=1) as pool:
        waiting = pool.submit(serial_from, 0)
        time.sleep(1.0)
        assert not waiting.done()
        assert control.readers()[0]["held"] is True
        control.release_reader(0)
        assert waiting.result(timeout=10) == DEMO_TOKEN_SERIAL
    assert control.readers()[0]["held"] is False
