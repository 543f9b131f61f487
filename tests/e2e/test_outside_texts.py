"""Texts from a key, its reader or a website are shown, never obeyed, over HID and PC/SC.

The key file gives a HID key a USB product string, the token a reader name, and
both keys credentials whose relying party, user and display names hold what a
terminal would take for control functions: a line rewritten by a carriage
return, a window title and a screen clear, a clipboard write, a right-to-left
override, C1 controls, an isolate, DEL, tab and line break. The product string
and the reader name end in bytes that are not UTF-8 (a lone C1 byte, an overlong
form, a cut sequence), and a user name hides a screen clear behind a zero byte.
Other names hold the invisible characters that change how a line reads
(direction marks, line and paragraph separators, a zero-width space, a
byte-order mark), and the text of an escape beside the byte it stands for.
The screens show each escaped, every entry on one line, a backslash of a name
as "\\\\" so that no text passes for an escape, and printable text of any script
as it is, with the joiners and selectors of emoji; the bytes the terminal
receives hold no control function and none of those invisible characters.
"""

from __future__ import annotations

import io
import os
import shutil
import tempfile
from pathlib import Path
from typing import Iterator

import pexpect
import pytest

from console_session import NORMAL_END, PROGRAM_NAME, RUNNER, ConsoleSession
from key_sets import PIN, KeySet, key_by_serial
from screens import (DELETION_PIN_PROMPT, DELETION_REPORT, LISTING_PIN_PROMPT, after_input, credential_list,
                     device_list, key_line, selected_device)

KEYS = KeySet("outside_texts.json")
HID_KEY, TOKEN = 701, 702

# How the screens show the key file's texts.
SHOWN_HID_KEY_NAME = "\\\\x1b \\x1b]52;c;ZXZpbA==\\x07PlovrinMFA\\x0d[2] \\u202eevil\\u009b31m\\xff\\xc0\\xaf\\x9b\\xe2\\x80"
SHOWN_TOKEN_NAME = "\\x1b[2JReader \\x9b\\xff\\u202e 00 00"
SHOWN_NAMES = [
    {"rpId": "\\x1b]0;owned\\x07\\x1b[2Jexample.com",
     "userName": "bob\\x0dThe selected credential was deleted successfully.",
     "displayName": "\\u202eevil\\u009b31m\\x0a[2] RP ID: fake"},
    # The user name's bytes from the zero byte on are never taken from the key's answer.
    {"rpId": "example.org", "userName": "Zo\u00eb", "displayName": "\u5c71\u7530 \U0001f511 \\u2066isolated\\u2069\\x7f\\x09"},
    # Invisible characters that change how the line reads; the text of an escape beside the byte it stands for.
    {"rpId": "pay\\u200bpal.example\\ufeff", "userName": "\\\\x1b[2J \\x1b[2J C:\\\\",
     "displayName": "\\u200eleft\\u200fright\\u061cmark\\u2028line\\u2029end \U0001f469\u200d\U0001f4bb \u2764\ufe0f"},
]

KEY_LIST = device_list([
    key_line(SHOWN_HID_KEY_NAME, 7, HID_KEY, KEYS.key(HID_KEY)["aaguid"], "ok"),
    key_line(SHOWN_TOKEN_NAME, 7, TOKEN, KEYS.key(TOKEN)["aaguid"], "ok"),
])

# Characters that start or are control functions, the bidirectional controls, and the invisible characters
# that change how a line reads.
C0_CONTROLS = {chr(code) for code in range(0x20)} - {"\n"}
OTHER_CONTROLS = {"\x7f"} | {chr(code) for code in range(0x80, 0xa0)} | set("\u202a\u202b\u202c\u202d\u202e") \
    | set("\u2066\u2067\u2068\u2069") | set("\u200e\u200f\u061c\u2028\u2029\u200b\ufeff")


def shown(serial: int) -> list[dict]:
    """The key's credentials as the screens show them."""
    return [{**credential, **names} for credential, names in zip(KEYS.credentials(serial), SHOWN_NAMES)]


@pytest.fixture
def recorded_console(build_dir: Path) -> Iterator[tuple[ConsoleSession, io.BytesIO]]:
    """The tool beside the key file, with every byte the terminal received kept as it came."""
    workdir = Path(tempfile.mkdtemp(prefix="e2e-"))
    state_file = workdir / "state.json"
    received = io.BytesIO()
    child = pexpect.spawn(str(RUNNER), [str(KEYS.path), "--state-out", str(state_file), "--",
                                        str(build_dir / PROGRAM_NAME)],
                          env={**os.environ, "PLOVRIN_BUILD_DIR": str(build_dir)}, timeout=30, echo=True)
    child.logfile_read = received
    session = ConsoleSession(child, 30, state_file=state_file)
    yield session, received
    session.close()
    shutil.rmtree(workdir, ignore_errors=True)


def control_functions(received: bytes) -> set[str]:
    """The controls among what the terminal received; its line ends are CR LF (ONLCR)."""
    text = received.decode("utf-8")       # the tool writes nothing but well-formed UTF-8
    return {character for character in text.replace("\r\n", "\n") if character in C0_CONTROLS | OTHER_CONTROLS}


@pytest.mark.parametrize("serial", [HID_KEY, TOKEN], ids=["hid", "pcsc"])
def test_hostile_names_show_escaped_and_reach_the_terminal_as_text(recorded_console, serial):
    console, received = recorded_console
    number = str([HID_KEY, TOKEN].index(serial) + 1)
    assert console.read_screen() == KEY_LIST
    assert console.command(number) == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(shown(serial)))
    assert console.command("F") == after_input(credential_list(shown(serial), full=True))

    # The hostile credential can still be chosen and deleted.
    assert console.command("1") == after_input(DELETION_PIN_PROMPT)
    assert console.pin(PIN) == after_input(DELETION_REPORT)
    assert console.command("A") == after_input(selected_device(serial) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(shown(serial)[1:]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    assert control_functions(received.getvalue()) == set()
    remaining = key_by_serial(console.final_state(), serial)["credentials"]
    assert [credential["credentialId"] for credential in remaining] == \
        [credential["credentialId"] for credential in KEYS.credentials(serial)[1:]]
