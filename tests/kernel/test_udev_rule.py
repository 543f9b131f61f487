"""The package's udev rule (build/udev/70-plovrin-credman.rules) under a real udev: installed as the
README says, it gives the group plugdev the maker's USB key and nobody else.

The rule matches the USB device's vendor id (ATTRS{idVendor}), so the key is the USB gadget: a
real USB device above the hidraw node, as on a user's machine.
"""

from __future__ import annotations

import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from console_session import NORMAL_END
from key_files import PIN, key_line, load_keys
from screens import EMPTY_DEVICE_LIST, LISTING_PIN_PROMPT, after_input, credential_list, device_list, \
    selected_device

FIND_KEYS = Path(__file__).resolve().parents[2] / "scripts" / "find-keys"
RULE = "70-plovrin-credman.rules"
RULES_DIR = Path("/etc/udev/rules.d")
MEMBER, OUTSIDER = "keyholder", "stranger"
SERIAL = 2001


def run(*command: str) -> None:
    subprocess.run(command, check=True, timeout=300)


def reload_udev() -> None:
    """What the README tells the user to run after installing the rule."""
    run("udevadm", "control", "--reload")
    run("udevadm", "trigger")
    run("udevadm", "settle", "--timeout=120")


@pytest.fixture(scope="module")
def users() -> None:
    """A user in plugdev and one who is not: accounts of this machine, not of the program."""
    for user, groups in ((MEMBER, ["--groups", "plugdev"]), (OUTSIDER, [])):
        try:
            pwd.getpwnam(user)
        except KeyError:
            run("useradd", "--no-create-home", *groups, user)
    assert MEMBER in grp.getgrnam("plugdev").gr_mem and OUTSIDER not in grp.getgrnam("plugdev").gr_mem


@pytest.fixture
def install_rule(build_dir: Path):
    def install() -> None:
        shutil.copy(build_dir / "udev" / RULE, RULES_DIR / RULE)
        reload_udev()

    yield install
    if (RULES_DIR / RULE).exists():
        (RULES_DIR / RULE).unlink()
        reload_udev()


def access(node: str) -> tuple[str, str, str]:
    """The node's permissions, owner and group, as `ls -l` shows them."""
    status = os.stat(node)
    return (stat.filemode(status.st_mode), pwd.getpwuid(status.st_uid).pw_name,
            grp.getgrgid(status.st_gid).gr_name)


def find_keys_as(user: str, build_dir: Path) -> subprocess.CompletedProcess:
    """scripts/find-keys run by `user`, as scripts/run runs it for an empty key list."""
    return subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--",
                           "/usr/bin/python3", str(FIND_KEYS), "--build-dir", str(build_dir)],
                          capture_output=True, text=True, timeout=60)


def key_vendor_id(build_dir: Path) -> str:
    """The build's ZelvaVendorId as find-keys writes it: four lower-case hex digits."""
    settings = json.loads((build_dir / "equipment" / "build-settings.json").read_text())
    return f"{settings['ZelvaVendorId']:04x}"


def first_screen_of(start_program, user: str) -> str:
    console = start_program(user)
    screen = console.read_screen()
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    return screen


def test_the_rule_gives_the_makers_usb_key_to_plugdev_and_to_nobody_else(attach_keys, start_program, users,
                                                                          install_rule, build_dir):
    key = load_keys("one_key.json")[SERIAL]
    keys = attach_keys("one_key.json", usb_serial=SERIAL)
    key_id = keys.key_id(SERIAL)
    node = keys.hidraw_path(key_id)

    # Without the rule only root may open the node: the member of plugdev finds no key either.
    assert access(node) == ("crw-------", "root", "root")
    assert first_screen_of(start_program, MEMBER) == EMPTY_DEVICE_LIST

    install_rule()
    assert access(node) == ("crw-rw----", "root", "plugdev")
    console = start_program(MEMBER)
    assert console.read_screen() == device_list([key_line(key, keys, key_id)])
    assert console.command("1") == after_input(selected_device(SERIAL) + LISTING_PIN_PROMPT)
    assert console.pin(PIN) == after_input(credential_list(key["credentials"]))
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END

    assert first_screen_of(start_program, OUTSIDER) == EMPTY_DEVICE_LIST
    # What scripts/run says to OUTSIDER about the empty list: the node, why it may not be opened,
    # and the fix.
    diagnosis = find_keys_as(OUTSIDER, build_dir)
    assert diagnosis.returncode == 3     # a key of the maker's is there, none that the user can use
    assert f"no-access hid {node}" in diagnosis.stdout
    assert (f"{node} is a key of the maker's (USB vendor id {key_vendor_id(build_dir)}), but user {OUTSIDER} "
            "may not open it (owner root, group plugdev, mode 0660).") in diagnosis.stderr
    assert f"User {OUTSIDER} is not in the group plugdev; add the user, then log in again:" in diagnosis.stderr
    assert f"sudo adduser {OUTSIDER} plugdev" in diagnosis.stderr
    assert "The udev rule" not in diagnosis.stderr     # installed and applied: nothing to say of it
