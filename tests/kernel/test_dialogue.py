"""The whole dialogue through the kernel: the key list, a wrong PIN, the credential list, a deletion
and the fresh list, screen by screen, checked against the key's state afterwards.

Over the USB gadget the key is a USB device driven by usbhid, as on a user's machine; over uhid
it has no USB device above it. A key that hands out one channel id at every INIT (some
authenticators do, and each INIT ends what the key was doing) works only if the tool never has
the node open twice at once: hidraw gives every input report to every open file, so a second
handle's INIT and its answer land on the first handle's channel. A token in a USB smart-card
reader goes through Linux USB, libccid and Debian's pcscd, which found the reader through
libudev: the screens are those of a token behind vpcd (the same helpers build them), but for its
name, which is the reader's as pcscd names it.
"""

from __future__ import annotations

import pytest

from console_session import NORMAL_END
from kernel_keys import KernelKeys
from key_files import PIN, WRONG_PIN, key_line, load_keys
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, LISTING_PIN_PROMPT, after_input, credential_list,
                     device_list, selected_device, wrong_pin)
from usb_readers import CLOUD_2700_R, pcscd_name, token_line, wait_for_cards

DIALOGUES = pytest.mark.parametrize("key_file, serial, attachment", [
    ("one_key.json", 2001, "usb"),
    ("one_key.json", 2001, "uhid"),
    ("one_channel_id.json", 2201, "usb"),
    ("one_channel_id.json", 2201, "uhid"),
    ("token_in_reader.json", 2301, "ccid"),
], ids=["usb", "uhid", "one-channel-id-usb", "one-channel-id-uhid", "token-in-usb-reader"])


def attach(request: pytest.FixtureRequest, attach_keys, key_file: str, serial: int,
           attachment: str) -> tuple[KernelKeys, int, str]:
    """The key attached as the case says; its id, and its line on the key list."""
    key = load_keys(key_file)[serial]
    if attachment == "ccid":
        keys = attach_keys(key_file, readers=[CLOUD_2700_R])
        reader = pcscd_name(CLOUD_2700_R)
        wait_for_cards(request.getfixturevalue("pcscd"), {reader: True})
        return keys, keys.key_id(serial), token_line(key, reader)
    keys = attach_keys(key_file, usb_serial=serial if attachment == "usb" else None)
    key_id = keys.key_id(serial)
    assert keys.attachment(key_id)["attachment"] == attachment
    return keys, key_id, key_line(key, keys, key_id)


@DIALOGUES
def test_list_wrong_pin_list_delete_and_list_again(request, attach_keys, start_program, key_file, serial,
                                                   attachment):
    key = load_keys(key_file)[serial]
    credentials = key["credentials"]
    keys, key_id, listed = attach(request, attach_keys, key_file, serial, attachment)

    console = start_program()
    assert console.read_screen() == device_list([listed])
    assert console.command("1") == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    assert console.pin(WRONG_PIN) == after_input(wrong_pin(7))
    assert console.command("T") == after_input(LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(credentials))
    assert console.command("2") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    assert console.command("A") == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    remaining = credentials[:1] + credentials[2:]
    assert console.pin(PIN) == after_input(credential_list(remaining))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    state = keys.control.key_state(key_id)
    assert [credential["credentialId"] for credential in state["credentials"]] == \
        [credential["credentialId"] for credential in remaining]
    assert state["pinRetries"] == 8
