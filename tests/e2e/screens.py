"""The tool's screens as a user sees them, built from the dialogue's own texts.

Each screen ends with the prompt the tool then waits at. After a command has
matched, and after a PIN (whose Enter the terminal did not echo), the tool
prints a line break before what follows: `after_input`.
"""

from __future__ import annotations

from typing import Iterable

PROMPT = "Enter: "
LISTING_PIN_PROMPT = "Enter device pin: "
DELETION_PIN_PROMPT = "Enter device PIN to confirm credential deletion: "

WRONG_COMMAND = "A wrong command entered.\n\n"
OVERLONG_LINE = "A wrong command entered.\n"
INVALID_DEVICE_NUMBER = "Invalid device number entered.\n\n"
INVALID_CREDENTIAL_NUMBER = "Invalid credential number entered.\n\n"

PIN_BLOCKED = "The PIN is blocked."
AUTH_BLOCKED = ("An incorrect PIN was entered 3 times in a row. To continue, reconnect your device "
                "and start from the beginning.")
UNKNOWN_ERROR = "Unknown error."
# After a PIN that no key could hold, before the prompt again.
PIN_RULES = "A PIN has 4 to 63 characters (63 bytes at most). Nothing was sent to the key.\n\n"
# After a PIN line with a zero byte, which a key would take only up to the zero.
PIN_ZERO_BYTE = "A PIN cannot hold a zero byte (Ctrl-@). Nothing was sent to the key.\n\n"

# The first lines of the screens, which tell one screen from another.
DEVICE_LIST_HEADER = "Enter a number to select device from connected PlovrinMFA list:\n\n"
EMPTY_DEVICE_LIST_HEADER = "PlovrinMFA list is empty.\n\n"
CREDENTIAL_LIST_HEADER = "Enter a number from the list of credentials to delete:\n\n"
EMPTY_CREDENTIAL_LIST_HEADER = "No credential detected on the selected device.\n\n"
DELETION_REPORT_HEADER = "The selected credential was deleted successfully.\n\n"
WRONG_PIN_HEADER = "Incorrect PIN! "
SELECTED_DEVICE = "Selected Device: "

STATUS_WORDS = {"ok": "Ok", "pin-not-set": "PIN not set", "pin-blocked": "PIN blocked",
                "not-supported": "Not supported", "unknown-error": "Unknown error"}

_UPDATE = "Enter: [U] to update PlovrinMFA list\n"
_BACK = "Enter: [B] to get back to PlovrinMFA list\n"
_EXIT = "Enter: [E] to exit\n"
_FULL_ID = "Enter: [F] to display full credential ID values\n"
_AGAIN = "Enter: [A] to get back to the list of credentials\n"
_TRY = "Enter: [T] to try again\n"


def after_input(output: str) -> str:
    return "\n" + output


def _screen(header: str, entries: Iterable[str], commands: str) -> str:
    numbered = "".join(f"[{number}] {entry}\n" for number, entry in enumerate(entries, start=1))
    return header + numbered + ("\n" if numbered else "") + commands + "\n\n" + PROMPT


# --- keys ------------------------------------------------------------------------------

def key_line(name: str, firmware: int, serial: int, aaguid: str, status: str) -> str:
    return (f"Name: {name}; Firmware version: {firmware}; Serial number: {serial}; "
            f"AAGUID: {aaguid}; {STATUS_WORDS[status]}")


def device_list(key_lines: Iterable[str]) -> str:
    return _screen(DEVICE_LIST_HEADER, key_lines, _UPDATE + _EXIT)


EMPTY_DEVICE_LIST = _screen(EMPTY_DEVICE_LIST_HEADER, (), _UPDATE + _EXIT)


def selected_device(serial: int, status: str = "ok") -> str:
    """The line after a key was chosen; for a key that is not ready, with its status word."""
    failure = "" if status == "ok" else f"; {STATUS_WORDS[status]}"
    return f"{SELECTED_DEVICE}{serial}{failure}\n\n"


# --- credentials -----------------------------------------------------------------------

def credential_id_text(credential_id: str) -> str:
    return credential_id.upper()


def abbreviated_id(credential_id: str) -> str:
    text = credential_id_text(credential_id)
    return text[:3] + "..." + text[-3:]


def credential_line(credential: dict, full: bool) -> str:
    shown_id = credential_id_text if full else abbreviated_id
    return (f"RP ID: {credential['rpId']}; Username: {credential.get('userName', '')}; "
            f"Display Name: {credential.get('displayName', '')}; "
            f"Credential ID: {shown_id(credential['credentialId'])}")


def credential_list(credentials: Iterable[dict], full: bool = False) -> str:
    commands = (_BACK + _EXIT) if full else (_FULL_ID + _BACK + _EXIT)
    return _screen(CREDENTIAL_LIST_HEADER, (credential_line(credential, full) for credential in credentials),
                   commands)


EMPTY_CREDENTIAL_LIST = _screen(EMPTY_CREDENTIAL_LIST_HEADER, (), _BACK + _EXIT)
DELETION_REPORT = _screen(DELETION_REPORT_HEADER, (), _AGAIN + _BACK + _EXIT)


# --- PIN failures ----------------------------------------------------------------------

def wrong_pin(attempts_left: int) -> str:
    word = "attempts" if attempts_left >= 2 else "attempt"
    return _screen(f"{WRONG_PIN_HEADER}{attempts_left} {word} left.\n\n", (), _TRY + _BACK + _EXIT)


def authentication_failed(message: str) -> str:
    return _screen(message + "\n\n", (), _BACK + _EXIT)

