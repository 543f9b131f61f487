"""fido2-token (libfido2) against simulated keys on the virtual hidraw bus.

fido2-token reads the PIN from the terminal, so it runs under pexpect.
"""

from __future__ import annotations

import base64
import hashlib
import re
from typing import Optional

import pexpect
import pytest

from conftest import DEMO_PIN, build_settings, hid_key

WRONG_PIN = "000000"


def fido2_token_bytes(*arguments: str, pin: Optional[str] = None) -> tuple[int, bytes]:
    """Runs fido2-token; answers its PIN prompt with `pin`. Returns status and output, as bytes."""
    child = pexpect.spawn("fido2-token", list(arguments), timeout=20)
    if pin is not None:
        child.expect(b"Enter PIN for ")
        child.sendline(pin.encode())
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before.replace(b"\r\n", b"\n")


def fido2_token(*arguments: str, pin: Optional[str] = None) -> tuple[int, str]:
    status, output = fido2_token_bytes(*arguments, pin=pin)
    return status, output.decode()


def retries(node: str) -> int:
    status, output = fido2_token("-I", node)
    assert status == 0, output
    return int(re.search(r"^pin retries: (\d+)$", output, re.MULTILINE).group(1))


def credential_ids(node: str, rp_id: str) -> list[str]:
    status, output = fido2_token("-L", "-k", rp_id, node, pin=DEMO_PIN)
    assert status == 0, output
    return [line.split()[1] for line in output.splitlines() if re.match(r"^\d\d: ", line)]


def b64(hex_id: str) -> str:
    return base64.b64encode(bytes.fromhex(hex_id)).decode()


def test_lists_the_key_with_its_vendor_and_product(add_key):
    node = add_key(hid_key(productId=0x4321, manufacturer="Zelva", product="PlovrinMFA"))["node"]
    foreign = add_key(hid_key(vendorId=0x1209, productId=0xF1D0, product="Other Key"))["node"]
    maker_vendor = build_settings()["ZelvaVendorId"]
    status, output = fido2_token("-L")
    assert status == 0
    lines = {line.split(": ", 1)[0]: line for line in output.splitlines()}
    assert lines[node].endswith(f"vendor=0x{maker_vendor:04x}, product=0x4321 (Zelva PlovrinMFA)")
    assert lines[foreign].endswith("vendor=0x1209, product=0xf1d0 (Zelva Other Key)")


def test_prints_the_info_with_firmware_aaguid_and_retries(add_key):
    node = add_key(hid_key(firmwareVersion=0x2A, aaguid="5a656c76612d706c6f7672696e2d3031", pinRetries=5))["node"]
    status, output = fido2_token("-I", node)
    assert status == 0
    assert "fwversion: 0x2a\n" in output
    assert "aaguid: 5a656c76612d706c6f7672696e2d3031\n" in output
    assert "pin retries: 5\n" in output
    assert "options: rk, up, noplat, credMgmt, clientPin" in output


def test_lists_relying_parties_and_credentials_in_file_order(add_key):
    node = add_key(hid_key())["node"]
    status, output = fido2_token("-L", "-r", node, pin=DEMO_PIN)
    assert status == 0, output
    assert re.findall(r"^\d\d: \S+ (\S+)$", output, re.MULTILINE) == ["example.com", "example.org"]

    status, output = fido2_token("-L", "-k", "example.com", node, pin=DEMO_PIN)
    assert status == 0, output
    rows = re.findall(r"^(\d\d): (\S+) (.*) (\S+) es256 \S+$", output, re.MULTILINE)
    assert [(row[1], row[2]) for row in rows] == [
        (b64("00010203040506070809"), "Alice"),
        (b64("10111213141516171819"), "(null)"),   # no display name reaches libfido2 as none
    ]


def test_deletes_a_credential_which_is_then_gone(add_key, control):
    added = add_key(hid_key())
    node = added["node"]
    status, output = fido2_token("-D", "-i", b64("00010203040506070809"), node, pin=DEMO_PIN)
    assert status == 0, output
    assert credential_ids(node, "example.com") == [b64("10111213141516171819")]
    remaining = [c["credentialId"] for c in control.key_state(added["id"])["credentials"]]
    assert remaining == ["10111213141516171819", "20212223242526272829"]

    status, output = fido2_token("-D", "-i", b64("00010203040506070809"), node, pin=DEMO_PIN)
    assert status != 0 and "FIDO_ERR_NO_CREDENTIALS" in output


def test_a_wrong_pin_lowers_the_retries_by_one_and_the_right_one_restores_them(add_key):
    node = add_key(hid_key())["node"]
    status, output = fido2_token("-L", "-r", node, pin=WRONG_PIN)
    assert status != 0 and "FIDO_ERR_PIN_INVALID" in output
    assert retries(node) == 7
    assert fido2_token("-L", "-r", node, pin=DEMO_PIN)[0] == 0
    assert retries(node) == 8


def test_three_wrong_pins_block_pin_use_until_the_key_is_replugged(add_key, control):
    added = add_key(hid_key())
    node = added["node"]
    errors = [fido2_token("-L", "-r", node, pin=WRONG_PIN)[1].split(": ")[-1].strip() for _ in range(3)]
    assert errors == ["FIDO_ERR_PIN_INVALID", "FIDO_ERR_PIN_INVALID", "FIDO_ERR_PIN_AUTH_BLOCKED"]
    # Blocked even for the right PIN, and without counting the attempt.
    status, output = fido2_token("-L", "-r", node, pin=DEMO_PIN)
    assert status != 0 and "FIDO_ERR_PIN_AUTH_BLOCKED" in output
    assert retries(node) == 5

    control.replug(added["id"])
    assert retries(node) == 5   # retries survive the power cycle
    assert fido2_token("-L", "-r", node, pin=DEMO_PIN)[0] == 0
    assert retries(node) == 8


@pytest.mark.parametrize("key, pin, error", [
    (hid_key(pinRetries=0), DEMO_PIN, "FIDO_ERR_PIN_BLOCKED"),
    (hid_key(pinRetries=1), WRONG_PIN, "FIDO_ERR_PIN_BLOCKED"),   # the last attempt used up
    (hid_key(pinRetries=1, pinBlockedAnswer="pinInvalid"), WRONG_PIN, "FIDO_ERR_PIN_INVALID"),
    (hid_key(credentials=[]), DEMO_PIN, "FIDO_ERR_NO_CREDENTIALS"),
    (hid_key(pin=None), None, "FIDO_ERR_PIN_REQUIRED"),   # no PIN to ask for
], ids=["blocked", "last-attempt", "last-attempt-ctap-2.0", "no-credentials", "no-pin"])
def test_listing_fails_as_on_a_real_key(add_key, key, pin, error):
    node = add_key(key)["node"]
    status, output = fido2_token("-L", "-r", node, pin=pin)
    assert status != 0
    assert output.strip().endswith(f"fido_credman_get_dev_rp: {error}")


HOSTILE = b"\x1b]0;owned\x07\rZo\xc3\xab \xc2\x9b\xe2\x80\xae"    # OSC, CR, UTF-8, C1, U+202E


def test_usb_strings_reach_libfido2_byte_for_byte(add_key):
    key = hid_key(manufacturerHex=HOSTILE.hex(), productHex=(b"Key\xff\x00hidden").hex())
    del key["manufacturer"], key["product"]
    node = add_key(key)["node"]
    status, output = fido2_token_bytes("-L")
    assert status == 0
    # The attributes as the kernel and libudev serve them: raw bytes, cut at a zero byte.
    assert f"{node}: ".encode() + b"vendor=" in output
    assert b"(" + HOSTILE + b" Key\xff)\n" in output


@pytest.mark.parametrize("display_name, shown", [
    (HOSTILE, HOSTILE),                       # well-formed UTF-8, controls and all: as it is
    (b"carol\x00hidden", b"carol"),           # libfido2 keeps a C string: cut at the zero byte
    (b"A\xffB", None),                        # not UTF-8: libcbor refuses the whole reply
], ids=["controls", "zero-byte", "not-utf-8"])
def test_names_of_any_bytes_reach_libfido2_as_cbor_text(add_key, display_name, shown):
    credential = {"rpId": "raw.example", "userId": "01", "displayNameHex": display_name.hex(), "credentialId": "0102"}
    node = add_key(hid_key(credentials=[credential]))["node"]
    status, output = fido2_token_bytes("-L", "-k", "raw.example", node, pin=DEMO_PIN)
    if shown is None:
        assert status != 0 and output.strip().endswith(b"fido_credman_get_dev_rk: FIDO_ERR_RX_NOT_CBOR")
    else:
        assert status == 0, output
        assert b"\n00: AQI= " + shown + b" AQ== es256 " in output


def test_a_relying_party_id_with_a_zero_byte_is_listed_cut_and_its_credentials_not_found(add_key):
    credential = {"rpIdHex": b"nul\x00.example".hex(), "userId": "01", "credentialId": "0102"}
    node = add_key(hid_key(credentials=[credential]))["node"]
    status, output = fido2_token_bytes("-L", "-r", node, pin=DEMO_PIN)
    assert status == 0 and output.endswith(b" nul\n")
    # libfido2 hashes the cut id; the key holds nothing under that hash.
    status, output = fido2_token_bytes("-L", "-k", "nul", node, pin=DEMO_PIN)
    assert status != 0 and output.strip().endswith(b"FIDO_ERR_NO_CREDENTIALS")


def rp_hash(rp_id: str) -> str:
    return base64.b64encode(hashlib.sha256(rp_id.encode()).digest()).decode()


# What libfido2 makes of credential-management answers with fields left out or totals announced.
# (faults, fido2-token's arguments after -L, its status, the lines it prints after the node's)
ANSWER_CASES = [
    ({"omitFields": ["rp.id"]}, ["-r"], 0,
     [f"00: {rp_hash('example.com')} (null)", f"01: {rp_hash('example.org')} (null)"]),   # a NULL id
    ({"omitFields": ["totalRPs"]}, ["-r"], 0, []),             # no total: none to ask for
    ({"omitFields": ["publicKey"]}, ["-k", "example.com"], 0,
     [f"00: {b64('00010203040506070809')} Alice {b64('0a0b')} unknown unknown",
      f"01: {b64('10111213141516171819')} (null) {b64('0a0c')} unknown unknown"]),
    ({"omitFields": ["user"]}, ["-k", "example.com"], 1, ["fido2-token: output error"]),   # nothing to print
    ({"omitFields": ["totalCredentials"]}, ["-k", "example.com"], 0, []),
    ({"announceTotalRPs": 1}, ["-r"], 0, [f"00: {rp_hash('example.com')} example.com"]),   # asks for no more
    ({"announceTotalRPs": 0}, ["-r"], 0, []),
    ({"announceTotalRPs": 3}, ["-r"], 1, ["fido2-token: fido_credman_get_dev_rp: FIDO_ERR_NOT_ALLOWED"]),
    ({"announceTotalCredentials": 5}, ["-k", "example.com"], 1,
     ["fido2-token: fido_credman_get_dev_rk: FIDO_ERR_NOT_ALLOWED"]),   # past the last it has: NOT_ALLOWED
]


@pytest.mark.parametrize("faults, arguments, status, lines", ANSWER_CASES,
                         ids=["no-rp-id", "no-total-rps", "no-public-key", "no-user", "no-total-credentials",
                              "announce-1-rp", "announce-0-rps", "announce-3-rps", "announce-5-credentials"])
def test_fields_left_out_and_totals_announced_as_libfido2_takes_them(add_key, faults, arguments, status, lines):
    node = add_key(hid_key(faults=faults))["node"]
    actual_status, output = fido2_token("-L", *arguments, node, pin=DEMO_PIN)
    assert (actual_status, output.splitlines()[1:]) == (status, lines), output


def test_keys_of_one_channel_id_and_early_keepalives_serve_libfido2_whole(add_key):
    node = add_key(hid_key(faults={"sameChannelId": True, "keepaliveBeforeCbor": True}))["node"]
    assert retries(node) == 8
    assert credential_ids(node, "example.com") == [b64("00010203040506070809"), b64("10111213141516171819")]
    status, output = fido2_token("-D", "-i", b64("00010203040506070809"), node, pin=DEMO_PIN)
    assert status == 0, output
    assert credential_ids(node, "example.com") == [b64("10111213141516171819")]


@pytest.mark.parametrize("as_frames, error", [(False, "FIDO_ERR_INVALID_COMMAND"), (True, "FIDO_ERR_RX")],
                         ids=["cbor-status", "error-frame"])
def test_a_ctap1_error_as_a_frame_is_no_answer_to_libfido2(add_key, as_frames, error):
    # The key knows no authenticatorReset: INVALID_COMMAND, as a CBOR status or as an ERROR frame.
    node = add_key(hid_key(faults={"ctap1ErrorsAsFrames": True} if as_frames else {}))["node"]
    status, output = fido2_token("-R", node)
    assert status != 0 and output.strip().endswith(f"fido_dev_reset: {error}")
