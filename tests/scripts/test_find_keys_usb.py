"""scripts/find-keys and the keys on USB: hidraw nodes of a made-up system root,
who may open them and what would help, and the build settings it goes by. Runs
without the simulated keys: their runner's user namespace would let any user
open any node."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from conftest import (BLUETOOTH, ENABLE_SERVICE, INSTALL_SERVICE, NO_KEY, NO_KEY_USABLE, NO_SERVICE_TEXT, OTHER_VENDOR,
                      READY, REPO_ROOT, TRACE_HINT, UDEV_RULE, FakeSystem, User, build_dir, holding_open,
                      maker_vendor_id, open_node_note, ownership_of, run_find_keys)


# --- USB keys: hidraw nodes in sysfs and /dev ---------------------------------

def test_nodes_of_other_vendors_and_buses_are_no_key_of_the_makers(system: FakeSystem) -> None:
    system.add_hidraw(0, OTHER_VENDOR)
    system.add_hidraw(1, maker_vendor_id(), bus=BLUETOOTH)   # libfido2 passes over it

    result = run_find_keys(system.root)

    assert result.returncode == NO_KEY, result.stderr
    assert result.stdout == ""
    assert (f"No USB key of the maker's (USB vendor id {maker_vendor_id():04x}, ZelvaVendorId of "
            f"{build_dir() / 'CMakeCache.txt'}): none of the 2 hidraw node(s) has that vendor id.\n") in result.stderr


def test_without_hidraw_nodes_it_says_there_are_none(system: FakeSystem) -> None:
    result = run_find_keys(system.root)

    assert result.returncode == NO_KEY
    assert ": there is no hidraw node.\n" in result.stderr


def test_a_key_the_user_can_open_is_ready_and_nothing_is_explained(system: FakeSystem, unprivileged_user: User,
                                                                   readable_build: Path) -> None:
    system.add_hidraw(0, OTHER_VENDOR)
    locked = system.add_hidraw(1, maker_vendor_id(), mode=0o000)
    ready = system.add_hidraw(2, maker_vendor_id(), mode=0o666)

    result = run_find_keys(system.root, build=readable_build, user=unprivileged_user)

    assert (result.returncode, result.stdout, result.stderr) == (
        READY, f"no-access hid {locked}\nready hid {ready}\n", "")


def test_a_key_the_user_may_not_open_is_named_with_the_fix(system: FakeSystem, unprivileged_user: User,
                                                           readable_build: Path) -> None:
    node = system.add_hidraw(3, maker_vendor_id(), mode=0o000)
    user = unprivileged_user

    result = run_find_keys(system.root, build=readable_build, user=user)

    assert result.returncode == NO_KEY_USABLE, result.stderr
    assert result.stdout == f"no-access hid {node}\n"
    rule = readable_build / "udev" / UDEV_RULE
    expected = [
        f"{node} is a key of the maker's (USB vendor id {maker_vendor_id():04x}), but user {user.name} may not "
        f"open it ({ownership_of(node)}).",
        "The udev rule that gives the group plugdev access to the maker's keys is not installed.",
        "Install it from the build:",
        f"    sudo cp {rule} /etc/udev/rules.d/",
        "    sudo udevadm control --reload && sudo udevadm trigger",
        f"(the package plovrin-credman installs it as /usr/lib/udev/rules.d/{UDEV_RULE}).",
    ]
    if not user.in_plugdev:
        expected += [f"User {user.name} is not in the group plugdev; add the user, then log in again:",
                     f"    sudo adduser {user.name} plugdev"]
    elif not user.plugdev_in_login:
        expected += [f"User {user.name} is in the group plugdev, but this login began before that: log in again."]
    expected += [NO_SERVICE_TEXT, INSTALL_SERVICE, ENABLE_SERVICE, TRACE_HINT]
    assert result.stderr.splitlines() == expected


@pytest.mark.parametrize("rule_directory", ["etc/udev/rules.d", "usr/lib/udev/rules.d",
                                            "usr/local/lib/udev/rules.d"])
def test_an_installed_rule_not_yet_applied_asks_for_a_trigger(system: FakeSystem, rule_directory: str,
                                                              unprivileged_user: User, readable_build: Path) -> None:
    system.add_hidraw(0, maker_vendor_id(), mode=0o000)
    rule = system.install_udev_rule(rule_directory)

    result = run_find_keys(system.root, build=readable_build, user=unprivileged_user)

    assert result.returncode == NO_KEY_USABLE
    assert "is not installed" not in result.stderr
    assert (f"The udev rule is installed ({rule}) but not applied to the key yet:\n"
            "    sudo udevadm control --reload && sudo udevadm trigger\n"
            "or plug the key in again.\n") in result.stderr


def test_a_rule_from_a_build_not_yet_made_is_built_first(system: FakeSystem, settings_dir: Path,
                                                         unprivileged_user: User) -> None:
    (settings_dir / "CMakeCache.txt").write_text(
        f"ZelvaVendorId:STRING={maker_vendor_id():#06x}\nPlovrinProductName:STRING=PlovrinMFA v1\n")
    system.add_hidraw(0, maker_vendor_id(), mode=0o000)

    result = run_find_keys(system.root, build=settings_dir, user=unprivileged_user)

    rule = settings_dir / "udev" / UDEV_RULE
    assert (f"Build it (scripts/build writes {rule}), then install it:\n"
            f"    sudo cp {rule} /etc/udev/rules.d/\n") in result.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a node the group plugdev")
def test_with_the_rule_applied_only_the_group_is_missing(system: FakeSystem, unprivileged_user: User,
                                                         readable_build: Path) -> None:
    import grp
    system.install_udev_rule()
    node = system.add_hidraw(0, maker_vendor_id(), mode=0o660, group=grp.getgrnam("plugdev").gr_gid)
    user = unprivileged_user
    assert not user.in_plugdev, "the unprivileged user is in plugdev here: nothing is missing"

    result = run_find_keys(system.root, build=readable_build, user=user)

    assert result.returncode == NO_KEY_USABLE
    assert result.stderr.splitlines()[:3] == [
        f"{node} is a key of the maker's (USB vendor id {maker_vendor_id():04x}), but user {user.name} may not "
        f"open it ({ownership_of(node)}).",
        f"User {user.name} is not in the group plugdev; add the user, then log in again:",
        f"    sudo adduser {user.name} plugdev",
    ]


def test_a_key_in_sysfs_without_a_device_node_is_named(system: FakeSystem) -> None:
    node = system.add_hidraw(0, maker_vendor_id(), mode=None)

    result = run_find_keys(system.root)

    assert result.returncode == NO_KEY_USABLE
    assert result.stdout == f"no-access hid {node}\n"
    assert result.stderr.splitlines()[0] == (
        f"{node}: sysfs lists a key of the maker's (USB vendor id {maker_vendor_id():04x}), "
        "but there is no such device node (a container not given the device?).")
    assert "udev" not in result.stderr


# --- the build settings -------------------------------------------------------

ZELVA_DEFAULT = 0x2F5A


@pytest.mark.parametrize("files, maker", [
    ({"CMakeCache.txt": "ZelvaVendorId:STRING=0x1234\nPlovrinProductName:STRING=PlovrinMFA v1\n"}, 0x1234),
    ({"CMakeCache.txt": "ZelvaVendorId:STRING=4660\nPlovrinProductName:STRING=PlovrinMFA v1\n"}, 0x1234),
    # The cache wins over the settings the equipment was given.
    ({"CMakeCache.txt": "ZelvaVendorId:STRING=0x1234\nPlovrinProductName:STRING=PlovrinMFA v1\n",
      "equipment/build-settings.json": '{"ZelvaVendorId": 11610, "PlovrinProductName": "PlovrinMFA v1"}'}, 0x1234),
    ({"equipment/build-settings.json": '{"ZelvaVendorId": 4660, "PlovrinProductName": "PlovrinMFA v1"}'}, 0x1234),
    # Not configured yet: the defaults of CMakeLists.txt.
    ({}, ZELVA_DEFAULT),
], ids=["cache-hex", "cache-decimal", "cache-first", "equipment-settings", "defaults"])
def test_the_makers_vendor_id_comes_from_the_build(system: FakeSystem, settings_dir: Path, files: dict,
                                                     maker: int) -> None:
    for name, text in files.items():
        (settings_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (settings_dir / name).write_text(text)
    nodes = {vendor: system.add_hidraw(index, vendor) for index, vendor in enumerate([0x1234, ZELVA_DEFAULT])}

    result = run_find_keys(system.root, build=settings_dir)

    assert (result.returncode, result.stdout) == (READY, f"ready hid {nodes[maker]}\n"), result.stderr


def test_unconfigured_build_names_the_defaults_it_went_by(system: FakeSystem, settings_dir: Path) -> None:
    result = run_find_keys(system.root, build=settings_dir)

    assert (f"(USB vendor id 2f5a, ZelvaVendorId of the defaults of {REPO_ROOT / 'CMakeLists.txt'})"
            in result.stderr)


# --- USB keys that other programs have open -----------------------------------

def test_programs_that_have_the_key_open_are_named(system: FakeSystem) -> None:
    other = system.add_hidraw(0, maker_vendor_id())
    node = system.add_hidraw(1, maker_vendor_id())
    with holding_open(node) as pid:
        result = run_find_keys(system.root)

    assert (result.returncode, result.stdout) == (READY, f"ready hid {other}\nready hid {node}\n")
    assert result.stderr.splitlines() == [open_node_note(node, pid)]


def test_another_users_program_that_has_the_key_open_stays_hidden(system: FakeSystem, unprivileged_user: User,
                                                                  readable_build: Path) -> None:
    if not unprivileged_user.prefix:
        pytest.skip("only root can run a program as another user")
    node = system.add_hidraw(0, maker_vendor_id())
    with holding_open(node):
        result = run_find_keys(system.root, build=readable_build, user=unprivileged_user)

    assert (result.returncode, result.stdout, result.stderr) == (READY, f"ready hid {node}\n", "")
