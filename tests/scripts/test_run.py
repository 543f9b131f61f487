"""scripts/run: which keys it chooses, and what it says when it chooses this
machine's keys and the program can reach none. Runs under
scripts/with-simulated-keys with keys/tokens.json, whose private pcscd stands
for the machine's PC/SC service; the machine's hidraw nodes are a made-up
system root. scripts/run builds in $PLOVRIN_BUILD_DIR, which the suite's build
has made already."""

from __future__ import annotations

import os
import subprocess
from typing import Iterator, Optional

import pytest

from conftest import (ENABLE_SERVICE, INSTALL_SERVICE, NO_SERVICE, NO_SERVICE_TEXT, OTHER_VENDOR, REPO_ROOT, TRACE_HINT,
                      ControlClient, FakeSystem, build_dir, holding_open, maker_vendor_id, open_node_note)

RUN = REPO_ROOT / "scripts" / "run"
DEMO_NOTE = ("No key of the maker's here: showing the simulated demo keys (PIN 123456); "
             "scripts/run --real uses this machine's keys.\n")
DEMO_ASKED_NOTE = "Showing the simulated demo keys (PIN 123456).\n"
NO_REACHABLE_KEY = ("scripts/run: no key of the maker's that plovrin-credman can reach here; "
                    "scripts/run --demo shows the simulated demo keys.\n")
DEMO_SERIALS = ("Serial number: 1234567;", "Serial number: 7654321;")
TOKEN_SERIAL = "Serial number: 3330003;"     # the maker's token of keys/tokens.json
EMPTY_LIST = "PlovrinMFA list is empty.\n"


def run(system: FakeSystem, *arguments: str, pcsc_socket: Optional[str] = None) -> subprocess.CompletedProcess:
    """scripts/run with the made-up root; `pcsc_socket` None: the runner's pcscd. Types E at the first screen."""
    environment = dict(os.environ, PLOVRIN_TEST_ROOT=str(system.root), PLOVRIN_BUILD_DIR=str(build_dir()))
    if pcsc_socket is not None:
        environment["PCSCLITE_CSOCK_NAME"] = pcsc_socket
    result = subprocess.run([str(RUN), *arguments], input="E\n", env=environment, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    return result


def notes(result: subprocess.CompletedProcess) -> str:
    """What the script itself said on standard error: the build's chatter left out."""
    return "".join(line for line in result.stderr.splitlines(keepends=True)
                   if not line.startswith(("ninja:", "[")))


@pytest.fixture
def without_the_makers_token(control: ControlClient) -> Iterator[None]:
    maker = next(key for key in control.list() if key["serial"] == 3330003)
    control.unplug(maker["id"])
    yield
    control.replug(maker["id"])


def test_beside_a_pcsc_service_and_keys_of_other_makers_it_shows_the_demo(
        system: FakeSystem, without_the_makers_token: None) -> None:
    system.add_hidraw(0, OTHER_VENDOR)
    system.add_hidraw(1, 0x1050)

    result = run(system)

    assert notes(result) == DEMO_NOTE
    assert all(serial in result.stdout for serial in DEMO_SERIALS), result.stdout


def test_with_the_makers_token_in_a_reader_it_shows_that_key(system: FakeSystem) -> None:
    system.add_hidraw(0, OTHER_VENDOR)

    result = run(system)

    assert notes(result) == ""
    assert TOKEN_SERIAL in result.stdout
    assert not any(serial in result.stdout for serial in DEMO_SERIALS)


def test_demo_is_shown_when_asked_for_even_beside_a_makers_key(system: FakeSystem) -> None:
    result = run(system, "--demo")

    assert notes(result) == DEMO_ASKED_NOTE
    assert all(serial in result.stdout for serial in DEMO_SERIALS)
    assert TOKEN_SERIAL not in result.stdout


def test_real_keys_asked_for_and_none_there_names_the_demo_and_what_it_saw(system: FakeSystem) -> None:
    result = run(system, "--real", pcsc_socket=NO_SERVICE)

    assert notes(result).splitlines() == [
        NO_REACHABLE_KEY.rstrip("\n"),
        f"No USB key of the maker's (USB vendor id {maker_vendor_id():04x}, ZelvaVendorId of "
        f"{build_dir() / 'CMakeCache.txt'}): there is no hidraw node.",
        NO_SERVICE_TEXT,
        INSTALL_SERVICE,
        ENABLE_SERVICE,
        TRACE_HINT,
    ]
    assert result.stdout.startswith(EMPTY_LIST)


def test_a_makers_key_the_program_cannot_reach_is_chosen_and_explained(system: FakeSystem) -> None:
    # Root opens any node: a key that sysfs lists without a device node stands
    # for one the user may not open.
    node = system.add_hidraw(0, maker_vendor_id(), mode=None)

    result = run(system, pcsc_socket=NO_SERVICE)

    assert notes(result).splitlines()[:2] == [
        NO_REACHABLE_KEY.rstrip("\n"),
        f"{node}: sysfs lists a key of the maker's (USB vendor id {maker_vendor_id():04x}), "
        "but there is no such device node (a container not given the device?).",
    ]
    assert result.stdout.startswith(EMPTY_LIST)


def test_with_keys_it_can_reach_it_still_says_what_another_program_holds(system: FakeSystem) -> None:
    # A USB key of the maker's that another program has open: the program is run with this machine's keys,
    # and what may keep that key from its list is said first.
    node = system.add_hidraw(0, maker_vendor_id())
    with holding_open(node) as pid:
        result = run(system)

    assert notes(result) == open_node_note(node, pid) + "\n"
    assert TOKEN_SERIAL in result.stdout
