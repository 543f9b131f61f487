"""The CTAP authenticator in process, driven by python-fido2 as the platform.

The transports have their own suites; these cases cover the PIN and
credential-management rules a peer tool would take long to reach.
"""

from __future__ import annotations

import hashlib

import cbor2
import pytest
from cryptography.hazmat.primitives.asymmetric import ec
from fido2.ctap import CtapDevice, CtapError
from fido2.ctap2 import ClientPin, Ctap2, CredentialManagement
from fido2.ctap2.pin import PinProtocolV1, PinProtocolV2
from fido2.hid import CAPABILITY, CTAPHID

from conftest import DEMO_PIN, hid_key
from simkeys.authenticator import Authenticator
from simkeys.keyfile import KeySpec

ERR = CtapError.ERR
PUAT_REQUIRED = ERR(0x36)   # python-fido2 0.9 names it PIN_REQUIRED, 1.2 PUAT_REQUIRED
PROTOCOLS = [pytest.param(PinProtocolV1(), id="pin-protocol-1"), pytest.param(PinProtocolV2(), id="pin-protocol-2")]
CM = ClientPin.PERMISSION.CREDENTIAL_MGMT


class InProcessDevice(CtapDevice):
    """A CtapDevice whose CBOR messages go straight to an Authenticator."""

    capabilities = CAPABILITY.CBOR

    def __init__(self, authenticator: Authenticator) -> None:
        self._authenticator = authenticator

    def call(self, cmd, data=b"", event=None, on_keepalive=None):
        assert cmd == CTAPHID.CBOR
        return self._authenticator.process(self._authenticator.decode(data))

    @classmethod
    def list_devices(cls):
        return iter(())


class Key:
    """An authenticator with the python-fido2 objects that talk to it."""

    def __init__(self, protocol=None, transport: str = "hid", **fields) -> None:
        self.spec = KeySpec.from_json(hid_key(**fields), "key")
        self.authenticator = Authenticator(self.spec, transport)
        self.ctap = Ctap2(InProcessDevice(self.authenticator))   # strict: canonical CBOR only
        self.client_pin = ClientPin(self.ctap, protocol)

    def attempt(self, pin: str, permissions: int = CM):
        """The status of one PIN attempt (ERR.SUCCESS when a token came back)."""
        try:
            self.client_pin.get_pin_token(pin, permissions)
        except CtapError as error:
            return error.code
        return ERR.SUCCESS

    def manager(self, permissions: int = CM, rp_id=None) -> CredentialManagement:
        token = self.client_pin.get_pin_token(DEMO_PIN, permissions, rp_id)
        return CredentialManagement(self.ctap, self.client_pin.protocol, token)


def failure(call) -> int:
    with pytest.raises(CtapError) as raised:
        call()
    return raised.value.code


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("retries, attempts, statuses, retries_left", [
    (8, ["bad", "good"], [ERR.PIN_INVALID, ERR.SUCCESS], 8),
    (8, ["bad", "bad", "bad", "good"],
     [ERR.PIN_INVALID, ERR.PIN_INVALID, ERR.PIN_AUTH_BLOCKED, ERR.PIN_AUTH_BLOCKED], 5),
    (2, ["bad", "bad", "good"], [ERR.PIN_INVALID, ERR.PIN_BLOCKED, ERR.PIN_BLOCKED], 0),
    (1, ["good"], [ERR.SUCCESS], 8),
    (0, ["good"], [ERR.PIN_BLOCKED], 0),
], ids=["mismatch-then-match", "third-mismatch-blocks", "runs-out", "last-chance", "blocked"])
def test_pin_attempts(protocol, retries, attempts, statuses, retries_left):
    key = Key(protocol, pinRetries=retries)
    pins = {"good": DEMO_PIN, "bad": "999999"}
    assert [key.attempt(pins[attempt]) for attempt in attempts] == statuses
    assert key.client_pin.get_pin_retries()[0] == retries_left
    assert key.spec.pin_retries == retries_left


@pytest.mark.parametrize("answer, retries, attempts, statuses", [
    ("pinBlocked", 1, ["bad", "good"], [ERR.PIN_BLOCKED, ERR.PIN_BLOCKED]),
    ("pinInvalid", 1, ["bad", "good", "bad"], [ERR.PIN_INVALID, ERR.PIN_BLOCKED, ERR.PIN_BLOCKED]),
    ("pinBlocked", 3, ["bad", "bad", "bad"], [ERR.PIN_INVALID, ERR.PIN_INVALID, ERR.PIN_BLOCKED]),
    ("pinInvalid", 3, ["bad", "bad", "bad"], [ERR.PIN_INVALID, ERR.PIN_INVALID, ERR.PIN_AUTH_BLOCKED]),
], ids=["ctap-2.1-last-attempt", "ctap-2.0-last-attempt", "ctap-2.1-third-mismatch", "ctap-2.0-third-mismatch"])
def test_the_mismatch_that_empties_the_counter(answer, retries, attempts, statuses):
    key = Key(pinRetries=retries, pinBlockedAnswer=answer)
    pins = {"good": DEMO_PIN, "bad": "999999"}
    answers = []
    for attempt in attempts:
        answers.append(key.attempt(pins[attempt]))
        if len(answers) == retries:
            assert key.client_pin.get_pin_retries()[0] == 0   # right after the answer that emptied it
    assert answers == statuses
    key.authenticator.power_up()
    assert key.attempt(DEMO_PIN) == ERR.PIN_BLOCKED


def test_power_up_ends_the_mismatch_block_but_keeps_the_count():
    key = Key()
    for _ in range(3):
        key.attempt("999999")
    assert key.client_pin.get_pin_retries() == (5, True)   # power cycle needed
    key.authenticator.power_up()
    assert key.client_pin.get_pin_retries() == (5, False)
    assert key.attempt(DEMO_PIN) == ERR.SUCCESS


def test_without_a_pin():
    key = Key(pin=None)
    assert key.ctap.info.options["clientPin"] is False
    assert key.attempt(DEMO_PIN) == ERR.PIN_NOT_SET
    assert failure(lambda: key.ctap.credential_mgmt(CredentialManagement.CMD.GET_CREDS_METADATA)) == \
        PUAT_REQUIRED


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_set_and_change_pin(protocol):
    key = Key(protocol, pin=None)
    key.client_pin.set_pin("abcdef")
    assert key.ctap.get_info().options["clientPin"] is True
    assert failure(lambda: key.client_pin.set_pin("123456")) == ERR.NOT_ALLOWED
    assert failure(lambda: key.client_pin.change_pin("wrong!", "ghijkl")) == ERR.PIN_INVALID
    assert key.spec.pin_retries == 7
    key.client_pin.change_pin("abcdef", "ghijkl")
    assert (key.spec.pin, key.spec.pin_retries) == ("ghijkl", 8)


def test_credential_management_needs_the_cm_permission():
    key = Key()
    assert failure(lambda: key.manager(ClientPin.PERMISSION.GET_ASSERTION).get_metadata()) == ERR.PIN_AUTH_INVALID
    assert key.attempt(DEMO_PIN, ClientPin.PERMISSION.BIO_ENROLL) == ERR.UNAUTHORIZED_PERMISSION
    # The legacy getPinToken grants makeCredential and getAssertion only.
    legacy = ClientPin(key.ctap, PinProtocolV2())
    legacy._supports_permissions = False
    token = legacy.get_pin_token(DEMO_PIN)
    manager = CredentialManagement(key.ctap, legacy.protocol, token)
    assert failure(manager.get_metadata) == ERR.PIN_AUTH_INVALID


def test_a_token_bound_to_a_relying_party_reaches_only_its_credentials():
    manager = Key().manager(rp_id="example.org")
    assert failure(manager.enumerate_rps) == ERR.PIN_AUTH_INVALID
    assert len(manager.enumerate_creds(hashlib.sha256(b"example.org").digest())) == 1
    assert failure(lambda: manager.enumerate_creds(hashlib.sha256(b"example.com").digest())) == ERR.PIN_AUTH_INVALID
    # A key knows a relying party by its hash: one it holds nothing for has no credentials, bound or not.
    unknown = Key().manager(rp_id="unknown.example")
    assert unknown.enumerate_creds(hashlib.sha256(b"unknown.example").digest()) == []   # NO_CREDENTIALS
    assert failure(lambda: unknown.delete_cred({"id": b"\x99", "type": "public-key"})) == ERR.NO_CREDENTIALS


def test_wrong_or_stale_auth_params_are_refused():
    key = Key()
    manager = key.manager()
    assert failure(lambda: key.ctap.credential_mgmt(CredentialManagement.CMD.GET_CREDS_METADATA, None, 2,
                                                    bytes(32))) == ERR.PIN_AUTH_INVALID
    key.attempt("999999")   # a mismatch withdraws the token
    assert failure(manager.get_metadata) == ERR.PIN_AUTH_INVALID


def test_enumeration_metadata_deletion_and_their_errors():
    key = Key()
    manager = key.manager()
    assert manager.get_metadata() == {1: 3, 2: 22}
    rps = manager.enumerate_rps()
    assert [rp[3]["id"] for rp in rps] == ["example.com", "example.org"]
    assert rps[0][5] == 2
    credentials = manager.enumerate_creds(rps[0][4])
    assert [(c[6]["id"].hex(), c[6].get("name"), c[6].get("displayName")) for c in credentials] == \
        [("0a0b", "alice", "Alice"), ("0a0c", "bob", None)]
    assert credentials[0][9] == 2

    assert failure(manager.enumerate_rps_next) == ERR.NOT_ALLOWED   # no enumeration under way
    manager.enumerate_rps_begin()
    key.ctap.get_info()                                            # any other command ends it
    assert failure(manager.enumerate_rps_next) == ERR.NOT_ALLOWED

    unknown = {"id": b"\x99", "type": "public-key"}
    assert failure(lambda: manager.delete_cred(unknown)) == ERR.NO_CREDENTIALS
    for credential in key.spec.credentials[:]:
        manager.delete_cred({"id": credential.credential_id, "type": "public-key"})
    assert failure(manager.enumerate_rps_begin) == ERR.NO_CREDENTIALS
    assert manager.enumerate_creds(rps[0][4]) == []   # python-fido2 turns NO_CREDENTIALS into []


def test_credential_public_keys_are_valid_and_stable():
    first, second = Key().manager(), Key().manager()
    rp_hash = hashlib.sha256(b"example.com").digest()
    keys = [first.enumerate_creds(rp_hash)[0][8], second.enumerate_creds(rp_hash)[0][8]]
    assert keys[0] == keys[1]
    assert (keys[0][1], keys[0][3], keys[0][-1]) == (2, -7, 1)   # EC2, ES256, P-256
    ec.EllipticCurvePublicNumbers(int.from_bytes(keys[0][-2], "big"), int.from_bytes(keys[0][-3], "big"),
                                  ec.SECP256R1()).public_key()   # raises unless on the curve


def test_preview_command_0x41_answers_like_0x0a():
    key = Key(PinProtocolV2())
    token = key.client_pin.get_pin_token(DEMO_PIN, CM)
    request = {1: CredentialManagement.CMD.GET_CREDS_METADATA, 3: 2,
               4: key.client_pin.protocol.authenticate(token, b"\x01")}
    answers = [key.authenticator.process(key.authenticator.decode(bytes([command]) + cbor2.dumps(request)))
               for command in (0x0A, 0x41)]
    assert answers[0] == answers[1]
    assert answers[0][0] == 0 and cbor2.loads(answers[0][1:]) == {1: 3, 2: 22}


@pytest.mark.parametrize("message, status", [
    (b"\x04\xa1\x01", ERR.INVALID_CBOR),                          # a map cut short
    (b"\x06" + cbor2.dumps([1, 2]), ERR.CBOR_UNEXPECTED_TYPE),
    (b"\x06" + cbor2.dumps({1: 1}), ERR.MISSING_PARAMETER),
    (b"\x06" + cbor2.dumps({1: 3, 2: 2}), ERR.INVALID_PARAMETER),   # no PIN protocol 3
    (b"\x06" + cbor2.dumps({1: 1, 2: 0x42}), ERR.INVALID_SUBCOMMAND),
    (b"\x01" + cbor2.dumps({}), ERR.INVALID_COMMAND),               # makeCredential is not simulated
], ids=["bad-cbor", "not-a-map", "no-subcommand", "unknown-protocol", "unknown-subcommand", "make-credential"])
def test_malformed_requests(message, status):
    authenticator = Key().authenticator
    assert authenticator.process(authenticator.decode(message)) == bytes([status])


def test_info_names_the_transport():
    assert Key(transport="pcsc").ctap.info.transports == ["nfc"]
    assert Key().ctap.info.transports == ["usb"]
