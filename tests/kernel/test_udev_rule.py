"""The package's udev rule (build/udev/70-plovrin-credman.rules) under a real udev: installed as the
README says, it gives the group plugdev the maker's USB key and nobody else.

The rule matches the USB device's vendor id (ATTRS{idVendor}), so the key is the USB gadget: a
real USB device above the hidraw node, as on a user's machine.
"""

from __future__ import annotations

import grp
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


def first_screen_of(start_program, user: str) -> str:
    console = start_program(user)
    screen = console.read_screen()
    assert console.command("E") == "\n"
    assert console.finish() == NORMAL_END
    return screen


def test_the_rule_gives_the_makers_usb_key_to_plugdev_and_to_nobody_else(attach_keys, start_program, users,
                                                                          install_rule):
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
    # TO BE WIRED (find-keys): the runner's diagnosis of an empty key list (scripts/find-keys, from
    # the issue "At home on a real Debian machine") runs here as OUTSIDER once it lands, and must
    # name the reason on standard error: the node's group is plugdev and OUTSIDER is not in it.
