"""The key list through the kernel: another maker's key beside the maker's, and a key pulled out
at the PIN prompt and plugged in again (its hidraw node goes and a new one comes)."""

from __future__ import annotations

import pytest

from console_session import NORMAL_END
from key_files import PIN, key_line, load_keys, peer_listing
from screens import (EMPTY_DEVICE_LIST, LISTING_PIN_PROMPT, UNKNOWN_ERROR, after_input, authentication_failed,
                     credential_list, device_list, selected_device)

MAKERS_KEY, OTHER_MAKERS_KEY = 2101, 42     # of two_makers.json
PULLED_KEY = 2001                            # of one_key.json


def test_another_makers_key_is_not_listed_and_gets_nothing_from_the_tool(attach_keys, start_program):
    keys = attach_keys("two_makers.json", usb_serial=MAKERS_KEY)
    other = keys.key_id(OTHER_MAKERS_KEY)
    # The other key is a FIDO device that the kernel serves and a peer lists.
    other_node = keys.hidraw_path(other)
    assert peer_listing(other_node).startswith(f"{other_node}: vendor=0x1209, product=0xf1d0 (")
    keys.control.reset_stats(other)

    console = start_program()
    key_list = device_list([key_line(load_keys("two_makers.json")[MAKERS_KEY], keys, keys.key_id(MAKERS_KEY))])
    assert console.read_screen() == key_list
    assert console.command("U") == after_input(key_list)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    stats = keys.control.stats(other)
    assert (stats["hidFramesIn"], stats["commands"]) == (0, 0)


@pytest.mark.parametrize("attachment", ["usb", "uhid"])
def test_a_key_pulled_at_the_pin_prompt_is_unknown_error_and_listed_again_once_plugged_in(
        attach_keys, start_program, attachment):
    key = load_keys("one_key.json")[PULLED_KEY]
    keys = attach_keys("one_key.json", usb_serial=PULLED_KEY if attachment == "usb" else None)
    key_id = keys.key_id(PULLED_KEY)
    key_list = device_list([key_line(key, keys, key_id)])

    console = start_program()
    assert console.read_screen() == key_list
    assert console.command("1") == after_input(selected_device(PULLED_KEY) + LISTING_PIN_PROMPT)
    keys.unplug(key_id)
    assert console.pin(PIN) == after_input(authentication_failed(UNKNOWN_ERROR))
    assert console.command("B") == after_input(EMPTY_DEVICE_LIST)

    keys.replug(key_id)
    assert console.command("U") == after_input(key_list)
    assert console.command("1") == after_input(selected_device(PULLED_KEY) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(key["credentials"]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    state = keys.control.key_state(key_id)
    assert (state["pinRetries"], len(state["credentials"])) == (8, len(key["credentials"]))
