"""Every way the dialogue ends: "E" on each screen, end of input, Ctrl-C at a PIN prompt."""

from __future__ import annotations

import signal

import pytest

from console_session import NORMAL_END, RunEnd
from key_sets import PIN, KeySet, key_by_serial
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, EMPTY_CREDENTIAL_LIST, EMPTY_DEVICE_LIST,
                     LISTING_PIN_PROMPT, PIN_BLOCKED, after_input, authentication_failed, credential_list,
                     device_list, selected_device, wrong_pin)

EVERYDAY = KeySet("two_per_transport.json")     # [1] 301 with five credentials, [3] 303 with none
RETRIES = KeySet("pin_retries.json")            # [4] 504 with one PIN attempt left
NO_KEYS = KeySet("no_keys.json")
WRONG_PIN = "135799"


def command(line: str) -> tuple[str, str]:
    return ("command", line)


def pin(text: str) -> tuple[str, str]:
    return ("pin", text)


# How to reach each screen from the start, and the screen itself.
PATHS = {
    "empty key list": (NO_KEYS, [], EMPTY_DEVICE_LIST),
    "key list": (EVERYDAY, [], device_list(EVERYDAY.line(serial) for serial in (301, 302, 303, 401, 402))),
    "listing PIN prompt": (EVERYDAY, [command("1")], after_input(selected_device(301) + LISTING_PIN_PROMPT)),
    "credential list": (EVERYDAY, [command("1"), pin(PIN)],
                        after_input(credential_list(EVERYDAY.credentials(301)))),
    "full credential list": (EVERYDAY, [command("1"), pin(PIN), command("F")],
                             after_input(credential_list(EVERYDAY.credentials(301), full=True))),
    "empty credential list": (EVERYDAY, [command("3"), pin(PIN)], after_input(EMPTY_CREDENTIAL_LIST)),
    "deletion PIN prompt": (EVERYDAY, [command("1"), pin(PIN), command("1")], after_input(DELETION_PIN_PROMPT)),
    "deletion report": (EVERYDAY, [command("1"), pin(PIN), command("1"), pin(PIN)], after_input(DELETION_REPORT)),
    "wrong PIN at listing": (EVERYDAY, [command("1"), pin(WRONG_PIN)], after_input(wrong_pin(7))),
    "wrong PIN at deletion": (EVERYDAY, [command("1"), pin(PIN), command("1"), pin(WRONG_PIN)],
                              after_input(wrong_pin(7))),
    "PIN failure": (RETRIES, [command("4"), pin(WRONG_PIN)], after_input(authentication_failed(PIN_BLOCKED))),
}
COMMAND_SCREENS = [name for name in PATHS if not name.endswith("PIN prompt")]
PIN_PROMPTS = [name for name in PATHS if name.endswith("PIN prompt")]


def reach(start_console, screen: str):
    keys, steps, expected = PATHS[screen]
    console = start_console(keys)
    output = console.read_screen()
    for kind, text in steps:
        output = getattr(console, kind)(text)
    assert output == expected
    return console


def assert_credentials_untouched(console) -> None:
    key = key_by_serial(console.final_state(), 301)
    assert (key["pinRetries"], key["credentials"]) == (8, EVERYDAY.credentials(301))


@pytest.mark.parametrize("screen", COMMAND_SCREENS)
def test_e_ends_the_dialogue_on_every_command_screen(start_console, screen):
    console = reach(start_console, screen)
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END


@pytest.mark.parametrize("screen", ["key list", "credential list"])
def test_end_of_input_at_a_command_prompt_closes_the_line_and_ends(start_console, screen):
    console = reach(start_console, screen)
    assert console.end_input() == "\n"
    assert console.finish() == NORMAL_END


@pytest.mark.parametrize("screen", PIN_PROMPTS)
def test_end_of_input_at_a_pin_prompt_sends_no_pin_and_ends(start_console, screen):
    console = reach(start_console, screen)
    assert console.end_input() == "\n"
    assert console.finish() == NORMAL_END
    assert_credentials_untouched(console)


@pytest.mark.parametrize("screen", PIN_PROMPTS)
def test_ctrl_c_at_a_pin_prompt_ends_the_line_and_the_program_with_echo_on(start_console, screen):
    console = reach(start_console, screen)
    assert console.interrupt() == "\n"
    assert console.finish() == RunEnd(status=128 + signal.SIGINT, echo_on=True)
    assert_credentials_untouched(console)
