"""python-fido2 and pyscard against simulated tokens in the private pcscd's readers."""

from __future__ import annotations

import hashlib

import cbor2
import pytest
from fido2.ctap import CtapError
from fido2.ctap2 import ClientPin, Ctap2, CredentialManagement
from fido2.ctap2.pin import PinProtocolV1, PinProtocolV2
from fido2.pcsc import CtapPcscDevice
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers

from conftest import DEMO_PIN, SELECT_FIDO, build_settings, pcsc_key

GET_INFO = b"\x04"


def reader(slot: int):
    return readers()[slot]


def connect(slot: int):
    connection = reader(slot).createConnection()
    connection.connect()
    return connection


def transmit(connection, apdu: bytes) -> tuple[bytes, int]:
    data, sw1, sw2 = connection.transmit(list(apdu))
    return bytes(data), sw1 << 8 | sw2


def open_device(slot: int, extended: bool = False) -> CtapPcscDevice:
    device = CtapPcscDevice(reader(slot).createConnection(), reader(slot).name)
    device.use_ext_apdu = extended
    return device


def credential_manager(device: CtapPcscDevice, protocol=None) -> CredentialManagement:
    ctap = Ctap2(device)
    client_pin = ClientPin(ctap, protocol)
    token = client_pin.get_pin_token(DEMO_PIN, ClientPin.PERMISSION.CREDENTIAL_MGMT)
    return CredentialManagement(ctap, client_pin.protocol, token)


def enumerate_all(manager: CredentialManagement) -> list[tuple[str, str]]:
    result = []
    for rp in manager.enumerate_rps():
        for credential in manager.enumerate_creds(rp[CredentialManagement.RESULT.RP_ID_HASH]):
            result.append((rp[CredentialManagement.RESULT.RP]["id"],
                           credential[CredentialManagement.RESULT.CREDENTIAL_ID]["id"].hex()))
    return result


def test_lists_the_makers_token_with_the_product_name_in_its_atr(add_key):
    add_key(pcsc_key(slot=1))
    devices = list(CtapPcscDevice.list_devices())
    assert [repr(device) for device in devices] == [f"CtapPcscDevice({reader(1).name})"]
    atr = bytes(devices[0].get_atr())
    name = build_settings()["PlovrinProductName"].encode()
    # TS, T0 (15 historical bytes), TD1, TD2 (T=1), 80 5D + the name, TCK.
    assert atr[:4] == bytes([0x3B, 0x8F, 0x80, 0x01])
    assert atr[4:19] == b"\x80\x5d" + name
    assert len(atr) == 20
    devices[0].close()


def test_reads_the_info(add_key):
    add_key(pcsc_key(firmwareVersion=9, aaguid="5a656c76612d706c6f7672696e2d3032"))
    device = open_device(0)
    try:
        info = Ctap2(device).info
    finally:
        device.close()
    assert info.firmware_version == 9
    assert info.aaguid.hex() == "5a656c76612d706c6f7672696e2d3032"
    assert info.transports == ["nfc"]
    assert info.options["credMgmt"] and info.options["clientPin"]


@pytest.mark.parametrize("protocol", [PinProtocolV1(), PinProtocolV2()], ids=["pin-protocol-1", "pin-protocol-2"])
@pytest.mark.parametrize("extended", [False, True], ids=["short-apdus", "extended-apdus"])
def test_enumerates_and_deletes_credentials_with_the_pin(add_key, control, protocol, extended):
    key_id = add_key(pcsc_key())["id"]
    device = open_device(0, extended)
    try:
        manager = credential_manager(device, protocol)
        assert manager.get_metadata()[CredentialManagement.RESULT.EXISTING_CRED_COUNT] == 3
        assert enumerate_all(manager) == [("example.com", "00010203040506070809"),
                                          ("example.com", "10111213141516171819"),
                                          ("example.org", "20212223242526272829")]
        manager.delete_cred({"id": bytes.fromhex("10111213141516171819"), "type": "public-key"})
        assert [pair[1] for pair in enumerate_all(manager)] == ["00010203040506070809", "20212223242526272829"]
    finally:
        device.close()
    remaining = [c["credentialId"] for c in control.key_state(key_id)["credentials"]]
    assert remaining == ["00010203040506070809", "20212223242526272829"]


def test_a_wrong_pin_counts_and_three_block_until_replug(add_key, control):
    key_id = add_key(pcsc_key())["id"]
    device = open_device(0)
    client_pin = ClientPin(Ctap2(device))
    codes = []
    for _ in range(4):
        with pytest.raises(CtapError) as failure:
            client_pin.get_pin_token("000000", ClientPin.PERMISSION.CREDENTIAL_MGMT)
        codes.append(failure.value.code)
    device.close()
    assert codes == [CtapError.ERR.PIN_INVALID, CtapError.ERR.PIN_INVALID,
                     CtapError.ERR.PIN_AUTH_BLOCKED, CtapError.ERR.PIN_AUTH_BLOCKED]
    assert control.key_state(key_id)["pinRetries"] == 5

    control.replug(key_id)
    device = open_device(0)
    try:
        assert enumerate_all(credential_manager(device))[0][0] == "example.com"
        assert ClientPin(Ctap2(device)).get_pin_retries()[0] == 8
    finally:
        device.close()


def test_long_answers_come_in_pieces_through_get_response(add_key):
    add_key(pcsc_key())
    connection = connect(0)
    try:
        assert transmit(connection, SELECT_FIDO) == (b"FIDO_2_0", 0x9000)
        whole, status = transmit(connection, bytes([0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01]) + GET_INFO
                                 + b"\x00\x00")   # extended: the whole answer at once
        assert status == 0x9000 and len(whole) > 64
        piece, status = transmit(connection, bytes([0x80, 0x10, 0x00, 0x00, 0x01]) + GET_INFO + b"\x20")
        pieces = [piece]
        while status >> 8 == 0x61:
            assert len(piece) == 0x20
            assert status & 0xFF == len(whole) - len(b"".join(pieces))   # SW2 tells what is left
            piece, status = transmit(connection, bytes([0x00, 0xC0, 0x00, 0x00, 0x20]))
            pieces.append(piece)
        assert status == 0x9000
        assert b"".join(pieces) == whole
        assert len(pieces) > 2
    finally:
        connection.disconnect()


def test_chained_short_apdus_make_one_request(add_key):
    add_key(pcsc_key(pinRetries=6))
    request = bytes([0x06]) + cbor2.dumps({1: 1, 2: 1})   # clientPIN getPINRetries
    connection = connect(0)
    try:
        transmit(connection, SELECT_FIDO)
        middle = len(request) // 2
        assert transmit(connection, bytes([0x90, 0x10, 0x00, 0x00, middle]) + request[:middle]) == (b"", 0x9000)
        rest = request[middle:]
        answer, status = transmit(connection, bytes([0x80, 0x10, 0x00, 0x00, len(rest)]) + rest + b"\x00")
    finally:
        connection.disconnect()
    assert status == 0x9000
    assert answer[0] == 0 and cbor2.loads(answer[1:])[3] == 6


def test_foreign_token_and_empty_reader_behave_as_hardware(add_key):
    add_key(pcsc_key(slot=1, atrName=None, serial=99))
    with pytest.raises(NoCardException):
        connect(0)
    devices = list(CtapPcscDevice.list_devices())
    assert [repr(device) for device in devices] == [f"CtapPcscDevice({reader(1).name})"]
    atr = bytes(devices[0].get_atr())
    assert atr[4:6] != b"\x80\x5d"   # not the maker's name object
    assert Ctap2(devices[0]).info.versions[-1] == "FIDO_2_1"   # a FIDO token all the same
    devices[0].close()


def test_u2f_only_token_selects_as_u2f(add_key):
    add_key(pcsc_key(fido2=False))
    connection = connect(0)
    try:
        assert transmit(connection, SELECT_FIDO) == (b"U2F_V2", 0x9000)
        assert transmit(connection, bytes.fromhex("80100000010400"))[1] == 0x6D00
    finally:
        connection.disconnect()


def test_unplug_empties_the_reader_and_replug_fills_it(add_key, control):
    key_id = add_key(pcsc_key())["id"]
    connection = connect(0)
    assert transmit(connection, SELECT_FIDO)[1] == 0x9000
    control.unplug(key_id)
    with pytest.raises(CardConnectionException):
        transmit(connection, SELECT_FIDO)
    # pyscard unpowers the card on disconnect: let the stale handle go before the replug.
    connection.disconnect()
    with pytest.raises(NoCardException):
        connect(0)
    control.replug(key_id)
    connection = connect(0)
    try:
        assert transmit(connection, SELECT_FIDO) == (b"FIDO_2_0", 0x9000)
    finally:
        connection.disconnect()


def test_rp_id_hash_of_an_unknown_relying_party_has_no_credentials(add_key):
    add_key(pcsc_key())
    device = open_device(0)
    try:
        manager = credential_manager(device)
        assert manager.enumerate_creds(hashlib.sha256(b"nowhere.example").digest()) == []
    finally:
        device.close()


@pytest.mark.parametrize("name, shown", [
    (b"bob\x00tail \xc2\x9b\x1b[2J\xe2\x80\xae", "bob\x00tail \x9b\x1b[2J\u202e"),   # UTF-8: python-fido2 keeps all
    (b"A\xffB", None),                                                            # not UTF-8: its decoder refuses
], ids=["controls-and-zero-byte", "not-utf-8"])
def test_names_of_any_bytes_go_out_as_cbor_text(add_key, name, shown):
    credential = {"rpId": "raw.example", "rpNameHex": name.hex(), "userId": "01", "userNameHex": name.hex(),
                  "displayNameHex": name.hex(), "credentialId": "0102"}
    add_key(pcsc_key(credentials=[credential]))
    device = open_device(0)
    try:
        manager = credential_manager(device)
        if shown is None:
            with pytest.raises(UnicodeDecodeError):
                manager.enumerate_rps()
            return
        [rp] = manager.enumerate_rps()
        [found] = manager.enumerate_creds(hashlib.sha256(b"raw.example").digest())
    finally:
        device.close()
    user = found[CredentialManagement.RESULT.USER]
    assert (rp[CredentialManagement.RESULT.RP]["name"], user["name"], user["displayName"]) == (shown,) * 3


RESULT = CredentialManagement.RESULT
WHOLE_USER = {"id": bytes.fromhex("0a0b"), "name": "alice", "displayName": "Alice"}
WHOLE_CREDENTIAL_ID = {"id": bytes.fromhex("00010203040506070809"), "type": "public-key"}
PRESENT = "present"    # a member whose value is no matter here


# Members shown in full; of the others (hashes, keys) only whether they are there.
SHOWN_WHOLE = (RESULT.RP, RESULT.USER, RESULT.CREDENTIAL_ID, RESULT.TOTAL_RPS, RESULT.TOTAL_CREDENTIALS,
               RESULT.CRED_PROTECT)


def members(answer: dict) -> dict:
    return {key: value if key in SHOWN_WHOLE else PRESENT for key, value in answer.items()}


# (omitFields, the first relying party's answer, the first credential's answer), as python-fido2 hands them over.
OMITTED_CASES = [
    ([], {RESULT.RP: {"id": "example.com", "name": "Example"}, RESULT.RP_ID_HASH: PRESENT, RESULT.TOTAL_RPS: 2},
     {RESULT.USER: WHOLE_USER, RESULT.CREDENTIAL_ID: WHOLE_CREDENTIAL_ID, RESULT.PUBLIC_KEY: PRESENT,
      RESULT.TOTAL_CREDENTIALS: 2, RESULT.CRED_PROTECT: 2}),
    (["rp.id"], {RESULT.RP: {"name": "Example"}, RESULT.RP_ID_HASH: PRESENT, RESULT.TOTAL_RPS: 2}, None),
    (["rp.id", "rp.name"], {RESULT.RP: {}, RESULT.RP_ID_HASH: PRESENT, RESULT.TOTAL_RPS: 2}, None),
    (["rp", "totalRPs"], {RESULT.RP_ID_HASH: PRESENT}, None),
    (["rpIDHash"], {RESULT.RP: {"id": "example.com", "name": "Example"}, RESULT.TOTAL_RPS: 2}, None),
    (["user", "credProtect"], None,
     {RESULT.CREDENTIAL_ID: WHOLE_CREDENTIAL_ID, RESULT.PUBLIC_KEY: PRESENT, RESULT.TOTAL_CREDENTIALS: 2}),
    (["user.id", "user.displayName", "credentialID.id"], None,
     {RESULT.USER: {"name": "alice"}, RESULT.CREDENTIAL_ID: {"type": "public-key"}, RESULT.PUBLIC_KEY: PRESENT,
      RESULT.TOTAL_CREDENTIALS: 2, RESULT.CRED_PROTECT: 2}),
    (["user.name", "credentialID", "publicKey", "totalCredentials"], None,
     {RESULT.USER: {"id": bytes.fromhex("0a0b"), "displayName": "Alice"}, RESULT.CRED_PROTECT: 2}),
]


def key_of_two_relying_parties(**faults) -> dict:
    key = pcsc_key(faults=faults)
    key["credentials"][0].update(rpName="Example", credProtect=2)
    return key


@pytest.mark.parametrize("omitted, rp_answer, credential_answer", OMITTED_CASES,
                         ids=["none", "rp-id", "rp-id-and-name", "rp-and-total", "rp-id-hash", "user-and-protection",
                              "inner-ids", "most-of-a-credential"])
def test_omitted_fields_are_missing_from_every_answer(add_key, omitted, rp_answer, credential_answer):
    add_key(key_of_two_relying_parties(omitFields=omitted))
    device = open_device(0)
    try:
        manager = credential_manager(device)
        first_rp, next_rp = manager.enumerate_rps_begin(), manager.enumerate_rps_next()
        first_credential = manager.enumerate_creds_begin(hashlib.sha256(b"example.com").digest())
        next_credential = manager.enumerate_creds_next()
    finally:
        device.close()
    if rp_answer is not None:
        assert members(first_rp) == rp_answer
        # A GetNext answer leaves out the same fields; it never carries a total.
        assert members(next_rp).keys() == rp_answer.keys() - {RESULT.TOTAL_RPS}
    if credential_answer is not None:
        assert members(first_credential) == credential_answer
        assert members(next_credential).keys() <= credential_answer.keys() - {RESULT.TOTAL_CREDENTIALS}


@pytest.mark.parametrize("announced", [1, 2, 3, 10_000_000, 2**32 - 1])
def test_announced_totals_go_out_whatever_the_key_holds(add_key, announced):
    add_key(key_of_two_relying_parties(announceTotalRPs=announced, announceTotalCredentials=announced))
    device = open_device(0)
    try:
        manager = credential_manager(device)
        first_rp = manager.enumerate_rps_begin()
        first_credential = manager.enumerate_creds_begin(hashlib.sha256(b"example.com").digest())
        assert (first_rp[RESULT.TOTAL_RPS], first_credential[RESULT.TOTAL_CREDENTIALS]) == (announced, announced)
        # The key still gives only what it holds: two of each here, then NOT_ALLOWED.
        if announced <= 2:
            assert [rp[RESULT.RP]["id"] for rp in manager.enumerate_rps()] == ["example.com", "example.org"][:announced]
            assert len(manager.enumerate_creds(hashlib.sha256(b"example.com").digest())) == announced
        else:
            with pytest.raises(CtapError) as refused:
                manager.enumerate_rps()
            assert refused.value.code == CtapError.ERR.NOT_ALLOWED
            with pytest.raises(CtapError) as refused:
                manager.enumerate_creds(hashlib.sha256(b"example.com").digest())
            assert refused.value.code == CtapError.ERR.NOT_ALLOWED
    finally:
        device.close()
