"""Tokens in USB smart-card readers: the PC/SC path through Linux USB, libccid and pcscd's hotplug.

Each reader is a USB device on dummy_hcd that speaks CCID (the bridge's FunctionFS gadget) with
the ids of a reader libccid drives; Debian's pcscd, socket-activated as on a Debian desktop, finds
it through libudev as it is plugged in and learns of its card coming and going from the reader's
interrupt endpoint. The tool, python-fido2 and scripts/find-keys reach the tokens through that
pcscd, as on a user's machine.
"""

from __future__ import annotations

import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

import pytest
from fido2.ctap2 import ClientPin, CredentialManagement, Ctap2
from fido2.pcsc import CtapPcscDevice
from smartcard import scard

from console_session import NORMAL_END, wait_until
from key_files import PIN, load_keys
from screens import (EMPTY_DEVICE_LIST, LISTING_PIN_PROMPT, UNKNOWN_ERROR, after_input, authentication_failed,
                     credential_list, device_list, selected_device)
from usb_readers import CLOUD_2700_R, pcscd_name, token_line, wait_for_cards

FIND_KEYS = Path(__file__).resolve().parents[2] / "scripts" / "find-keys"
ONE_TOKEN, TWO_TOKENS = "token_in_reader.json", "two_tokens_in_readers.json"
TOKEN = 2301                       # of token_in_reader.json
FIRST, SECOND = 2401, 2402         # of two_tokens_in_readers.json: in reader 0 and reader 1
FIRST_READER, SECOND_READER = pcscd_name(CLOUD_2700_R, 0), pcscd_name(CLOUD_2700_R, 1)
# The bounds the tool keeps (README, "Using it"): each key's part of the key list, a listing.
KEY_LISTING_BOUND = 2.0
CREDENTIAL_LISTING_BOUND = 30.0
EMULATION_SLACK = 3.0              # seconds an emulated machine on busy cores may add to a screen


def pin_commands(keys, key_id: int) -> dict[str, int]:
    """The PIN and credential commands a key has served since its statistics were reset."""
    counts = keys.control.stats(key_id)["ctap"]
    return {name: count for name, count in counts.items() if name.startswith(("credMgmt.", "clientPin.getPin"))}


def one_token(attach_keys, pcscd):
    keys = attach_keys(ONE_TOKEN, readers=[CLOUD_2700_R])
    reader = pcscd_name(CLOUD_2700_R)
    wait_for_cards(pcscd, {reader: True})
    token = load_keys(ONE_TOKEN)[TOKEN]
    return keys, keys.key_id(TOKEN), token, reader


def pull_when_idle(keys, number: int) -> None:
    """Pulls reader `number` out once pcscd has powered its card down and waits for the slot's next
    change, as it does a few seconds after its last client. Debian 12's pcscd (1.9.9) may otherwise
    stay stuck: a reader pulled while pcscd's reader thread is between two waits (moments after a
    program connected or disconnected) has its card's removal clear the thread's order to end, and
    pcscd takes no reader in or out any more. The pull in the middle of a listing meets the thread
    in its wait."""
    keys.wait_reader_idle(number)
    keys.pull_reader(number)


def list_again_and_end(console, listing: str, token: dict) -> None:
    """`U` lists the token again, and its credentials are read with the PIN; then `E`."""
    assert console.command("U") == after_input(listing)
    assert console.command("1") == after_input(selected_device(TOKEN) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(token["credentials"]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


def test_two_identical_readers_are_numbered_as_pcscd_meets_them_and_each_token_is_followed(
        attach_keys, pcscd, start_program):
    tokens = load_keys(TWO_TOKENS)
    keys = attach_keys(TWO_TOKENS, readers=[CLOUD_2700_R, CLOUD_2700_R])
    wait_for_cards(pcscd, {FIRST_READER: True, SECOND_READER: True})
    listing = device_list([token_line(tokens[FIRST], FIRST_READER), token_line(tokens[SECOND], SECOND_READER)])

    console = start_program()
    assert console.read_screen() == listing
    assert console.command("2") == after_input(selected_device(SECOND) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(tokens[SECOND]["credentials"]))
    assert console.command("B") == after_input(listing)

    # At the first token's PIN prompt both readers are pulled out, one after the other, and plugged
    # in again the other way round: the name the first token was listed under is now the second
    # token's reader. As a person does, seconds after the prompt (see pull_when_idle).
    assert console.command("1") == after_input(selected_device(FIRST) + LISTING_PIN_PROMPT)
    pull_when_idle(keys, 0)
    wait_for_cards(pcscd, {SECOND_READER: True})
    pull_when_idle(keys, 1)
    wait_for_cards(pcscd, {})
    keys.plug_reader(1)
    wait_for_cards(pcscd, {FIRST_READER: True})
    keys.plug_reader(0)
    wait_for_cards(pcscd, {FIRST_READER: True, SECOND_READER: True})
    keys.control.reset_stats()
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert pin_commands(keys, keys.key_id(SECOND)) == {}     # the PIN never went to the other token

    swapped = device_list([token_line(tokens[SECOND], FIRST_READER), token_line(tokens[FIRST], SECOND_READER)])
    assert console.command("B") == after_input(swapped)
    assert console.command("2") == after_input(selected_device(FIRST) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(tokens[FIRST]["credentials"]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    assert [keys.control.key_state(keys.key_id(serial))["pinRetries"] for serial in (FIRST, SECOND)] == [8, 8]


def test_a_token_taken_out_at_the_pin_prompt_and_put_back(attach_keys, pcscd, start_program):
    keys, key_id, token, reader = one_token(attach_keys, pcscd)
    listing = device_list([token_line(token, reader)])
    console = start_program()
    assert console.read_screen() == listing

    # Out and back in before the PIN: the same token in the same reader, powered up afresh.
    assert console.command("1") == after_input(selected_device(TOKEN) + LISTING_PIN_PROMPT)
    keys.control.unplug(key_id)
    wait_for_cards(pcscd, {reader: False})
    keys.control.replug(key_id)
    wait_for_cards(pcscd, {reader: True})
    assert console.pin(PIN) == after_input(credential_list(token["credentials"]))

    # Out when the PIN comes: the reader stays, empty.
    assert console.command("B") == after_input(listing)
    assert console.command("1") == after_input(selected_device(TOKEN) + LISTING_PIN_PROMPT)
    keys.control.unplug(key_id)
    wait_for_cards(pcscd, {reader: False})
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert console.command("B") == after_input(EMPTY_DEVICE_LIST)
    keys.control.replug(key_id)
    wait_for_cards(pcscd, {reader: True})
    list_again_and_end(console, listing, token)
    assert keys.control.key_state(key_id)["pinRetries"] == 8


@pytest.mark.parametrize("moment", ["pin-prompt", "listing"])
def test_a_reader_pulled_out_ends_in_unknown_error_within_the_bound_and_is_found_again(
        attach_keys, pcscd, start_program, moment):
    keys, key_id, token, reader = one_token(attach_keys, pcscd)
    listing = device_list([token_line(token, reader)])
    console = start_program()
    assert console.read_screen() == listing
    assert console.command("1") == after_input(selected_device(TOKEN) + LISTING_PIN_PROMPT)

    puller: Optional[threading.Thread] = None
    if moment == "pin-prompt":
        pull_when_idle(keys, 0)
        wait_for_cards(pcscd, {})
    else:
        # Each credential command takes 2 s: the reader goes while the token works on the first,
        # in the middle of an exchange (libccid is waiting for the answer, the reader asking for time).
        keys.control.set(key_id, latency_ms={"credMgmt": 2000})
        keys.control.reset_stats(key_id)

        def pull_during_the_listing() -> None:
            wait_until(lambda: pin_commands(keys, key_id).get("credMgmt.enumerateRPsBegin", 0) > 0, 60.0)
            keys.pull_reader(0)
        puller = threading.Thread(target=pull_during_the_listing)
        puller.start()
    started = time.monotonic()
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert time.monotonic() - started < CREDENTIAL_LISTING_BOUND + EMULATION_SLACK
    if puller is not None:
        puller.join()
        assert pin_commands(keys, key_id).get("credMgmt.enumerateCredentialsBegin", 0) == 0   # cut short
        keys.control.set(key_id, latency_ms={})

    assert console.command("B") == after_input(EMPTY_DEVICE_LIST)
    keys.plug_reader(0)
    wait_for_cards(pcscd, {reader: True})
    list_again_and_end(console, listing, token)
    state = keys.control.key_state(key_id)
    assert (state["pinRetries"], len(state["credentials"])) == (8, len(token["credentials"]))


class ExclusiveHolder:
    """Another program that holds a reader as GnuPG's scdaemon does: connected with
    SCARD_SHARE_EXCLUSIVE, so that every other connection is refused (a sharing violation)."""

    def __init__(self, reader: str) -> None:
        result, self._context = scard.SCardEstablishContext(scard.SCARD_SCOPE_SYSTEM)
        assert result == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(result)
        result, self._card, _ = scard.SCardConnect(self._context, reader, scard.SCARD_SHARE_EXCLUSIVE,
                                                   scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        assert result == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(result)
        self._released = False

    def release(self) -> None:
        if not self._released:
            self._released = True
            scard.SCardDisconnect(self._card, scard.SCARD_LEAVE_CARD)
            scard.SCardReleaseContext(self._context)


@pytest.mark.parametrize("hold", [1.0, None], ids=["held-a-second", "held-for-good"])
def test_a_reader_another_program_holds(attach_keys, pcscd, start_program, build_dir, hold):
    tokens = load_keys(TWO_TOKENS)
    attach_keys(TWO_TOKENS, readers=[CLOUD_2700_R, CLOUD_2700_R])
    wait_for_cards(pcscd, {FIRST_READER: True, SECOND_READER: True})
    both = device_list([token_line(tokens[FIRST], FIRST_READER), token_line(tokens[SECOND], SECOND_READER)])
    without_first = device_list([token_line(tokens[SECOND], SECOND_READER)])

    # How long the first screen takes here with nothing held.
    console = start_program()
    assert console.read_screen() == both
    unhindered = console.first_screen - console.started
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    holder = ExclusiveHolder(FIRST_READER)
    try:
        assert pcscd.readers()[FIRST_READER].state & scard.SCARD_STATE_EXCLUSIVE
        console = start_program()
        if hold is not None:
            # Held as the tool starts, let go a second later: the tool waits its turn, and loses nothing.
            threading.Timer(hold, holder.release).start()
            assert console.read_screen() == both
            assert console.command("1") == after_input(selected_device(FIRST) + LISTING_PIN_PROMPT)
            assert console.pin(PIN) == after_input(credential_list(tokens[FIRST]["credentials"]))
        else:
            # Held for good: the token is left out at its bound, the other token is listed.
            assert console.read_screen() == without_first
            assert console.first_screen - console.started < unhindered + KEY_LISTING_BOUND + EMULATION_SLACK
            assert console.command("U") == after_input(without_first)
            # find-keys reads the reader's state as pcscd reports it: held, not ready.
            found = find_keys(build_dir)
            assert found.stdout == f"held pcsc {FIRST_READER}\nready pcsc {SECOND_READER}\n", found.stderr
            assert f'"{FIRST_READER}" holds a token of the maker\'s, but another program has the reader to itself' \
                in found.stderr
            holder.release()
            assert console.command("U") == after_input(both)
        assert console.command("E") == "\n"
        assert console.finish() == NORMAL_END
    finally:
        holder.release()


def find_keys(build_dir: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(FIND_KEYS)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PLOVRIN_BUILD_DIR": str(build_dir)})


def test_find_keys_names_the_reader_of_the_token(attach_keys, pcscd, build_dir):
    keys, key_id, _, reader = one_token(attach_keys, pcscd)
    found = find_keys(build_dir)
    assert (found.returncode, found.stdout) == (0, f"ready pcsc {reader}\n"), found.stderr

    keys.control.unplug(key_id)
    wait_for_cards(pcscd, {reader: False})
    empty = find_keys(build_dir)
    assert (empty.returncode, empty.stdout) == (4, "")
    assert f'"{reader}"' in empty.stderr


def python_fido2_credentials(reader: str, extended_apdus: bool) -> tuple[str, list[dict]]:
    """The token's AAGUID and credentials as python-fido2 reads them over pyscard, in its order."""
    device = next(CtapPcscDevice.list_devices(reader))
    device.use_ext_apdu = extended_apdus
    try:
        ctap = Ctap2(device)
        client_pin = ClientPin(ctap)
        token = client_pin.get_pin_token(PIN, ClientPin.PERMISSION.CREDENTIAL_MGMT)
        manager = CredentialManagement(ctap, client_pin.protocol, token)
        result = CredentialManagement.RESULT
        credentials = []
        for relying_party in manager.enumerate_rps():
            for credential in manager.enumerate_creds(relying_party[result.RP_ID_HASH]):
                user = credential[result.USER]
                credentials.append({"rpId": relying_party[result.RP]["id"], "userName": user.get("name", ""),
                                    "displayName": user.get("displayName", ""),
                                    "credentialId": credential[result.CREDENTIAL_ID]["id"].hex()})
        return ctap.get_info().aaguid.hex(), credentials
    finally:
        device.close()


def test_python_fido2_over_pyscard_agrees_with_the_tool(attach_keys, pcscd, start_program):
    keys, _, token, reader = one_token(attach_keys, pcscd)
    # Short APDUs chained, as the tool sends them, and extended ones, which libccid passes whole.
    short_apdus = python_fido2_credentials(reader, extended_apdus=False)
    assert python_fido2_credentials(reader, extended_apdus=True) == short_apdus
    aaguid, credentials = short_apdus
    assert len(credentials) == len(token["credentials"])

    console = start_program()
    assert console.read_screen() == device_list([token_line({**token, "aaguid": aaguid}, reader)])
    assert console.command("1") == after_input(selected_device(TOKEN) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(credentials))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
