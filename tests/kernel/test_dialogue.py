"""The whole dialogue through the kernel: the key list, a wrong PIN, the credential list, a deletion
and the fresh list, screen by screen, checked against the key's state afterwards.

Over the USB gadget the key is a USB device driven by usbhid, as on a user's machine; over uhid
it has no USB device above it. A key that hands out one channel id at every INIT (some
authenticators do, and each INIT ends what the key was doing) works only if the tool never has
the node open twice at once: hidraw gives every input report to every open file, so a second
handle's INIT and its answer land on the first handle's channel.
"""

from __future__ import annotations

import pytest

from console_session import NORMAL_END
from key_files import PIN, WRONG_PIN, key_line, load_keys
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, LISTING_PIN_PROMPT, after_input, credential_list,
                     device_list, selected_device, wrong_pin)

DIALOGUES = pytest.mark.parametrize("key_file, serial, attachment", [
    ("one_key.json", 2001, "usb"),
    ("one_key.json", 2001, "uhid"),
    ("one_channel_id.json", 2201, "usb"),
    ("one_channel_id.json", 2201, "uhid"),
], ids=["usb", "uhid", "one-channel-id-usb", "one-channel-id-uhid"])


@DIALOGUES
def test_list_wrong_pin_list_delete_and_list_again(attach_keys, start_program, key_file, serial, attachment):
    key = load_keys(key_file)[serial]
    credentials = key["credentials"]
    keys = attach_keys(key_file, usb_serial=serial if attachment == "usb" else None)
    key_id = keys.key_id(serial)
    assert keys.attachment(key_id)["attachment"] == attachment

    console = start_program()
    assert console.read_screen() == device_list([key_line(key, keys, key_id)])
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
