"""fido2-token (libfido2) against simulated keys on the virtual hidraw bus.

fido2-token reads the PIN from the terminal, so it runs under pexpect.
"""

from __future__ import annotations

import base64
import re
from typing import Optional

import pexpect
import pytest

from conftest import DEMO_PIN, build_settings, hid_key

WRONG_PIN = "000000"


def fido2_token(*arguments: str, pin: Optional[str] = None) -> tuple[int, str]:
    """Runs fido2-token; answers its PIN prompt with `pin`. Returns status and output."""
    child = pexpect.spawn("fido2-token", list(arguments), timeout=20, encoding="utf-8")
    if pin is not None:
        child.expect("Enter PIN for ")
        child.sendline(pin)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before.replace("\r\n", "\n")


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
