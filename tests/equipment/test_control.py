"""The control interface of the simulator, run over the demo key set."""

from __future__ import annotations

import json
import os
import socket
from pathlib import Path

import pytest
from fido2.ctap2 import ClientPin, Ctap2, CredentialManagement
from smartcard.System import readers

from conftest import DEMO_PIN, GET_SERIAL, KEYS_DIR, SELECT_FIDO, build_settings, hid_key, pcsc_key
from hid_host import CMD_VENDOR, RawHidHost, open_fido2_device
from simkeys.client import ControlRequestError
from simkeys.keyfile import KeyFile


def raw_request(line: bytes) -> dict:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(os.environ["SIMKEYS_CONTROL"])
        connection.sendall(line)
        return json.loads(connection.makefile("rb").readline())


def info_file(node: str) -> dict[str, str]:
    return dict(line.split("=", 1) for line in Path(node + ".info").read_text().splitlines())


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
                               "manufacturer": "Zelva", "product": "PlovrinMFA", "serial": ""}
    foreign = control.list()[2]["node"]
    assert info_file(foreign)["vendor_id"] == "4617"


def test_added_keys_take_the_lowest_free_index_and_a_replug_keeps_it(control, add_key):
    vhid_dir = Path(os.environ["VHID_DIR"])
    first, second = add_key(hid_key(usbSerial="A1")), add_key(hid_key())
    assert (first["node"], second["node"]) == (str(vhid_dir / "hidraw2"), str(vhid_dir / "hidraw3"))
    assert info_file(first["node"])["serial"] == "A1"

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


@pytest.mark.parametrize("request_line, error", [
    (b'{"op": "fly"}\n', "unknown op 'fly'"),
    (b'{"op": "unplug", "id": 99}\n', "no key with id 99"),
    (b'{"op": "unplug", "id": "0"}\n', "no key with id '0'"),
    (b'{"op": "list"\n', "not JSON"),
    (b'[1, 2]\n', "a request is a JSON object"),
    (b'{"op": "add", "key": {"transport": "usb"}}\n', "key.transport: expected hid or pcsc"),
    (b'{"op": "add", "key": {"transport": "pcsc", "slot": 0}}\n', "slot 0 already holds key 1"),
    (b'{"op": "add", "key": {"transport": "pcsc", "slot": 5}}\n', "slot 5 does not exist"),
    (b'{"op": "set", "id": 0, "pin": "1"}\n', "set changes only faults and latencyMs"),
    (b'{"op": "set", "id": 0, "faults": {"smoke": true}}\n', "unknown fault 'smoke'"),
    (b'{"op": "set", "id": 0, "latencyMs": {"slow": 1}}\n', "unknown latency class 'slow'"),
], ids=["unknown-op", "unknown-id", "id-as-text", "bad-json", "not-object", "bad-key",
        "slot-taken", "no-such-slot", "set-other-field", "unknown-fault", "unknown-latency"])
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
