"""scripts/find-keys and the tokens in PC/SC readers: found by their
answer-to-reset on the runner's private pcscd, and what it says of a service
that is missing, empty or silent. Runs under scripts/with-simulated-keys with
keys/tokens.json."""

from __future__ import annotations

import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (ENABLE_SERVICE, INSTALL_SERVICE, KEYS_DIR, NO_KEY, NO_SERVICE_TEXT, READY, REPO_ROOT, RUNNER,
                      ControlClient, FakeSystem, build_dir, byte_string, run_find_keys)


def visible(name: bytes) -> str:
    """A reader's name as the script writes it: control characters as \\xNN."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in name.decode())


# --- tokens in PC/SC readers --------------------------------------------------

def reader_of(control: ControlClient, serial: int) -> bytes:
    key = next(key for key in control.list() if key["serial"] == serial)
    return byte_string(key, "reader")


def test_the_makers_token_is_found_by_its_answer_to_reset(system: FakeSystem, control: ControlClient) -> None:
    result = run_find_keys(system.root, pcsc_socket=None)

    assert (result.returncode, result.stdout, result.stderr) == (
        READY, f"ready pcsc {visible(reader_of(control, 3330003))}\n", "")


def test_another_product_name_finds_another_token(system: FakeSystem, settings_dir: Path,
                                                   control: ControlClient) -> None:
    (settings_dir / "CMakeCache.txt").write_text(
        "ZelvaVendorId:STRING=0x2F5A\nPlovrinProductName:STRING=PlovrinMFA v2\n")

    result = run_find_keys(system.root, pcsc_socket=None, build=settings_dir)

    assert (result.returncode, result.stdout) == (READY, f"ready pcsc {visible(reader_of(control, 2220002))}\n")


def test_without_the_makers_token_every_reader_is_described(system: FakeSystem, control: ControlClient) -> None:
    maker = next(key for key in control.list() if key["serial"] == 3330003)
    control.unplug(maker["id"])
    try:
        result = run_find_keys(system.root, pcsc_socket=None)
    finally:
        control.replug(maker["id"])

    readers = [byte_string(reader, "reader") for reader in control.request({"op": "readers"})["readers"]]
    holds = {reader_of(control, 1110001): "another card", reader_of(control, 2220002): "another card"}
    described = ", ".join(f'"{visible(name)}" ({holds.get(name, "no card")})' for name in readers)
    assert result.returncode == NO_KEY
    assert result.stdout == ""
    assert result.stderr.splitlines()[1] == (
        f'No reader holds a token of the maker\'s ("PlovrinMFA v1" in its answer-to-reset, PlovrinProductName of '
        f'{build_dir() / "CMakeCache.txt"}); readers: {described}.')
    assert "\x1b" not in result.stderr


@pytest.mark.parametrize("pcscd_installed", [False, True])
def test_without_a_pcsc_service_it_says_how_to_start_one(system: FakeSystem, pcscd_installed: bool) -> None:
    if pcscd_installed:
        system.install_pcscd()

    result = run_find_keys(system.root)

    assert result.returncode == NO_KEY
    expected = [NO_SERVICE_TEXT] + ([] if pcscd_installed else [INSTALL_SERVICE]) + [ENABLE_SERVICE]
    assert result.stderr.splitlines()[1:] == expected


def test_a_pcsc_service_without_readers_is_named(system: FakeSystem) -> None:
    environment = dict(os.environ, PLOVRIN_TEST_ROOT=str(system.root))
    for variable in ("SIMKEYS_CONTROL", "PCSCLITE_CSOCK_NAME", "VHID_DIR"):
        environment.pop(variable, None)
    result = subprocess.run([str(RUNNER), str(KEYS_DIR / "no_readers.json"), "--", str(REPO_ROOT / "scripts" /
                            "find-keys")], env=environment, capture_output=True, text=True, timeout=120)

    assert result.returncode == NO_KEY, result.stderr
    assert result.stderr.splitlines()[1:] == ["The PC/SC service runs, but no smart-card reader is attached."]


def test_a_pcsc_service_that_never_answers_holds_the_search_five_seconds(system: FakeSystem,
                                                                        tmp_path: Path) -> None:
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    path = tmp_path / "pcscd.comm"
    silent.bind(str(path))
    silent.listen(8)
    try:
        started = time.monotonic()
        result = run_find_keys(system.root, pcsc_socket=str(path))
        elapsed = time.monotonic() - started
    finally:
        silent.close()

    assert result.returncode == NO_KEY
    assert result.stderr.splitlines()[1:] == [
        "The PC/SC service did not answer within 5 seconds, so no token in a smart-card reader can be seen."]
    assert 5 <= elapsed < 30
