"""scripts/with-simulated-keys, run as its users run it."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Optional

import pexpect
import pytest
from smartcard import scard

from conftest import DEMO_PIN, EQUIPMENT_DIR, RUNNER, hid_key, pcsc_key
from simkeys.keyfile import KeyFile

PYTHON = "/usr/bin/python3"
READ_SYSCALL = 0    # x86-64
STDIN_FD = 0
PROBE = [PYTHON, str(EQUIPMENT_DIR / "probe_command.py")]
BOTH_TRANSPORTS = {"readers": 2, "keys": [hid_key(), pcsc_key()]}


def write_keys(directory: Path, keys: dict) -> Path:
    path = directory / "keys.json"
    path.write_text(json.dumps(keys))
    return path


def runner(directory: Path, keys: dict, command: list[str], *options: str, **popen) -> subprocess.Popen:
    return subprocess.Popen([str(RUNNER), str(write_keys(directory, keys)), *options, "--", *command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def run(directory: Path, keys: dict, command: list[str], *options: str, **popen) -> subprocess.CompletedProcess:
    process = runner(directory, keys, command, *options, **popen)
    stdout, stderr = process.communicate(timeout=60)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def wait_for_file(path: Path, process: Optional[subprocess.Popen] = None, timeout: float = 30) -> dict:
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} did not appear"
        assert process is None or process.poll() is None, process.communicate()
        time.sleep(0.02)
    return json.loads(path.read_text())


def assert_all_gone(report: dict, timeout: float = 5.0) -> None:
    """The simulator and pcscd of a run no longer exist."""
    pids = [pid for pid in (report["control"]["simulatorPid"], report["control"]["pcscdPid"]) if pid]
    deadline = time.monotonic() + timeout
    for pid in pids:
        while True:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            assert time.monotonic() < deadline, f"process {pid} is still running"
            time.sleep(0.02)


@pytest.mark.parametrize("command, status", [
    (["true"], 0),
    (["sh", "-c", "exit 3"], 3),
    (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
    (["no-such-command-anywhere"], 127),
    (["/etc/passwd"], 126),
], ids=["success", "failure", "killed", "not-found", "not-executable"])
def test_exits_with_the_commands_status(tmp_path, command, status):
    assert run(tmp_path, {"readers": 0, "keys": [hid_key()]}, command).returncode == status


def test_command_gets_the_equipment_and_leaves_nothing_behind(tmp_path):
    report_path, go = tmp_path / "report.json", tmp_path / "go"
    existing = "/usr/lib/x86_64-linux-gnu/libm.so.6"
    process = runner(tmp_path, BOTH_TRANSPORTS, [*PROBE, str(report_path), "--serials", "--wait-for", str(go)],
                     env={**os.environ, "LD_PRELOAD": existing})
    report = wait_for_file(report_path, process)
    control = report["control"]
    simulator_output = [os.readlink(f"/proc/{control['simulatorPid']}/fd/{fd}") for fd in (1, 2)]
    go.touch()
    _, stderr = process.communicate(timeout=60)
    assert (process.returncode, stderr) == (0, "")
    variables = report["variables"]
    assert simulator_output == [control["simulatorLog"]] * 2   # never the command's terminal
    assert Path(control["simulatorLog"]).parent == Path(variables["VHID_DIR"]).parent
    assert variables["LD_PRELOAD"].split() == [control["vhidLibrary"], existing]
    assert variables["VHID_DIR"] == control["VHID_DIR"]
    assert variables["PCSCLITE_CSOCK_NAME"] == control["PCSCLITE_CSOCK_NAME"]
    assert report["serials"] == {"pcsc": "0012d687", "hid": "0012d687"}
    assert_all_gone(report)
    assert not Path(variables["VHID_DIR"]).exists()
    assert not Path(variables["SIMKEYS_CONTROL"]).exists()


def test_state_out_holds_the_keys_final_state(tmp_path):
    state_path = tmp_path / "state.json"
    script = f"""
import sys
sys.path.insert(0, {str(EQUIPMENT_DIR)!r})
from fido2.ctap2 import ClientPin, Ctap2, CredentialManagement
from fido2.pcsc import CtapPcscDevice
from simkeys.client import ControlClient
device = next(CtapPcscDevice.list_devices())
ctap = Ctap2(device)
pin = ClientPin(ctap)
token = pin.get_pin_token({DEMO_PIN!r}, ClientPin.PERMISSION.CREDENTIAL_MGMT)
CredentialManagement(ctap, pin.protocol, token).delete_cred(
    {{"id": bytes.fromhex("10111213141516171819"), "type": "public-key"}})
try:
    pin.get_pin_token("999999", ClientPin.PERMISSION.CREDENTIAL_MGMT)
except Exception:
    pass
ControlClient().unplug(0)
"""
    result = run(tmp_path, BOTH_TRANSPORTS, [PYTHON, "-c", script], "--state-out", str(state_path))
    assert result.returncode == 0, result.stderr
    state = json.loads(state_path.read_text())
    hid, token = state["keys"]
    assert (hid["id"], hid["plugged"], hid["pinRetries"]) == (0, False, 8)
    assert (token["id"], token["plugged"], token["pinRetries"]) == (1, True, 7)
    assert [c["credentialId"] for c in token["credentials"]] == ["00010203040506070809", "20212223242526272829"]
    assert KeyFile.from_json(state).keys[1].pin == DEMO_PIN


def test_every_reader_slot_reaches_its_own_token(tmp_path):
    # Six readers come from three vpcd entries: their ports must not mix.
    keys = {"readers": 6, "keys": [pcsc_key(slot=slot, serial=100 + slot) for slot in range(6)]}
    script = """
from smartcard.System import readers
for reader in readers():
    connection = reader.createConnection()
    connection.connect()
    data, sw1, sw2 = connection.transmit(list(bytes.fromhex("00CA018108")))
    print(reader.name, int.from_bytes(bytes(data), "big"))
    connection.disconnect()
"""
    result = run(tmp_path, keys, [PYTHON, "-c", script])
    assert result.returncode == 0, result.stderr
    assert [line.split()[-1] for line in result.stdout.splitlines()] == [str(100 + slot) for slot in range(6)]
    assert len({line.rsplit(" ", 1)[0] for line in result.stdout.splitlines()}) == 6   # six reader names


def test_the_key_file_names_the_readers_with_any_bytes_and_holds_one(tmp_path):
    raw_name = b"Till \x1b[2J\xff"
    header = {"readerEntries": [{"name": "Front desk"}, {"nameHex": raw_name.hex()}], "heldReaders": [2]}
    state_path = tmp_path / "state.json"
    script = f"""
import json, sys
sys.path.insert(0, {str(EQUIPMENT_DIR)!r})
from simkeys.client import ControlClient
from simkeys.pcsc_client import list_readers
readers = ControlClient().readers()
print(json.dumps({{"listed": [name.hex() for name in list_readers()],
                  "held": [reader["held"] for reader in readers], "keys": [reader["key"] for reader in readers]}}))
"""
    result = run(tmp_path, {**header, "keys": [pcsc_key(slot=2)]}, [PYTHON, "-c", script],
                 "--state-out", str(state_path))
    assert (result.returncode, result.stderr) == (0, "")
    report = json.loads(result.stdout)
    assert [bytes.fromhex(name) for name in report["listed"]] == [
        b"Front desk 00 00", b"Front desk 00 01", raw_name + b" 00 00", raw_name + b" 00 01"]
    assert report["held"] == [False, False, True, False]
    assert report["keys"] == [None, None, 0, None]
    state = json.loads(state_path.read_text())
    assert {name: state[name] for name in state if name != "keys"} == header


def test_the_key_files_other_programs_run_before_the_command(tmp_path):
    # The command meets the reader taken, the key busy, from its first call.
    keys = {"readers": 2, "keys": [hid_key(), pcsc_key(slot=0)],
            "otherPrograms": [{"kind": "pcscExclusive", "slot": 0}, {"kind": "hidBusy", "key": 0, "mode": "transaction"}]}
    script = f"""
import json, socket, sys
sys.path.insert(0, {str(EQUIPMENT_DIR)!r})
from hid_host import RawHidHost
from simkeys.client import ControlClient
from smartcard import scard
_, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
_, readers = scard.SCardListReaders(context, [])
connected = scard.SCardConnect(context, readers[0], scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0)[0]
with RawHidHost(ControlClient().list()[0]["node"]) as host:
    channel = host.init()
    answer = host.transact(channel, 0x10, b"\x04")
print(json.dumps({{"connect": connected, "answer": [answer[0], answer[1].hex()],
                  "programs": [program["state"] for program in ControlClient().other_programs()]}}))
"""
    result = run(tmp_path, keys, [PYTHON, "-c", script])
    assert (result.returncode, result.stderr) == (0, "")
    report = json.loads(result.stdout)
    assert report == {"connect": scard.SCARD_E_SHARING_VIOLATION, "answer": [0x3F, "06"],
                      "programs": ["running", "running"]}


def test_control_socket_goes_where_asked(tmp_path):
    control_path = tmp_path / "ctl.sock"
    result = run(tmp_path, {"readers": 0, "keys": []},
                 ["sh", "-c", f'test "$SIMKEYS_CONTROL" = {control_path} && test -S {control_path}'],
                 "--control", str(control_path))
    assert result.returncode == 0, result.stderr
    assert not control_path.exists()


def test_no_readers_means_no_pcscd_and_no_way_to_the_system_one(tmp_path):
    report_path = tmp_path / "report.json"
    result = run(tmp_path, {"readers": 0, "keys": [hid_key()]}, [*PROBE, str(report_path)])
    assert result.returncode == 0, result.stderr
    report = json.loads(report_path.read_text())
    assert report["control"]["pcscdPid"] is None
    socket_path = Path(report["variables"]["PCSCLITE_CSOCK_NAME"])
    assert socket_path.is_absolute() and not socket_path.exists()
    assert socket_path != Path("/run/pcscd/pcscd.comm")


@pytest.mark.parametrize("header, answer", [
    ({"readers": 0}, scard.SCARD_E_NO_SERVICE),
    ({"readers": 0, "pcscd": True}, scard.SCARD_E_NO_READERS_AVAILABLE),
    ({"readers": 2}, scard.SCARD_S_SUCCESS),
], ids=["no-reader-service", "a-reader-service-without-readers", "readers"])
def test_a_reader_service_without_readers_or_none_at_all(tmp_path, header, answer):
    state_path = tmp_path / "state.json"
    script = f"""
import json, sys
sys.path.insert(0, {str(EQUIPMENT_DIR)!r})
from smartcard import scard
from simkeys.client import ControlClient
result, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
if result == scard.SCARD_S_SUCCESS:
    result, _ = scard.SCardListReaders(context, [])
print(json.dumps({{"answer": result, "pcscdPid": ControlClient().environment()["pcscdPid"]}}))
"""
    result = run(tmp_path, {**header, "keys": [hid_key()]}, [PYTHON, "-c", script], "--state-out", str(state_path))
    assert (result.returncode, result.stderr) == (0, "")
    report = json.loads(result.stdout)
    assert report["answer"] == answer
    assert (report["pcscdPid"] is not None) == (answer != scard.SCARD_E_NO_SERVICE)
    state = json.loads(state_path.read_text())
    assert {name: state[name] for name in state if name != "keys"} == header


def test_a_non_dumpable_command_stays_readable_to_the_runners_user(tmp_path):
    # Credential agents make themselves non-dumpable; the end-to-end harnesses
    # still read from /proc where such a program waits for input.
    pid_path = tmp_path / "pid"
    script = f"""
import ctypes, os
from pathlib import Path
PR_SET_DUMPABLE = 4
ctypes.CDLL("libc.so.6").prctl(PR_SET_DUMPABLE, 0)
Path({str(pid_path)!r} + ".tmp").write_text(str(os.getpid()))
os.replace({str(pid_path)!r} + ".tmp", {str(pid_path)!r})
os.read(0, 1)
"""
    process = runner(tmp_path, {"readers": 0, "keys": []}, [PYTHON, "-c", script], stdin=subprocess.PIPE)
    pid = int(wait_for_file(pid_path, process))
    syscall = Path(f"/proc/{pid}/syscall")
    deadline = time.monotonic() + 30
    while syscall.read_text().split()[:2] != [str(READ_SYSCALL), hex(STDIN_FD)]:
        assert time.monotonic() < deadline, f"the command did not wait in read(0): {syscall.read_text()}"
        time.sleep(0.02)
    assert syscall.stat().st_uid == os.geteuid()
    if subprocess.run(["unshare", "--user", "true"], capture_output=True).returncode == 0:
        assert Path(f"/proc/{pid}/uid_map").read_text().split() == ["0", str(os.geteuid()), "1"]
    process.communicate(timeout=30)   # end of input
    assert process.returncode == 0


@pytest.mark.parametrize("ending", ["SIGTERM", "SIGHUP"])
def test_a_terminating_signal_reaches_the_command_and_the_runner_cleans_up(tmp_path, ending):
    report_path, never = tmp_path / "report.json", tmp_path / "never"
    process = runner(tmp_path, BOTH_TRANSPORTS, [*PROBE, str(report_path), "--wait-for", str(never)])
    report = wait_for_file(report_path, process)
    process.send_signal(getattr(signal, ending))
    process.communicate(timeout=30)
    assert process.returncode == 128 + getattr(signal, ending)   # the command died of it
    assert_all_gone(report)
    assert not Path(report["variables"]["VHID_DIR"]).exists()


def test_a_card_that_holds_an_apdu_for_ever_does_not_keep_the_runner(tmp_path):
    # pcscd and vpcd have no time-out: the command leaves its transmit waiting, and the reader blocked.
    report_path = tmp_path / "report.json"
    keys = {"readers": 2, "keys": [pcsc_key(faults={"holdApdu": "vendor"})]}
    started = time.monotonic()
    result = run(tmp_path, keys, [*PROBE, str(report_path), "--unanswered-transmit"])
    assert (result.returncode, result.stderr) == (0, "")
    assert time.monotonic() - started < 30
    report = json.loads(report_path.read_text())
    assert report["transmitAnswered"] is False
    assert_all_gone(report)
    assert not Path(report["variables"]["VHID_DIR"]).exists()


def test_a_killed_runner_takes_the_equipment_with_it(tmp_path):
    report_path, never = tmp_path / "report.json", tmp_path / "never"
    process = runner(tmp_path, BOTH_TRANSPORTS, [*PROBE, str(report_path), "--wait-for", str(never)])
    report = wait_for_file(report_path, process)
    # Any runner that starts on this machine clears what dead runners left, but none touches a
    # directory without its owner file: park it until the run below, so that it is that run's doing.
    work_dir = Path(report["variables"]["VHID_DIR"]).parent
    owner, parked_owner = work_dir / "owner", tmp_path / "owner"
    owner.rename(parked_owner)
    try:
        process.kill()
        process.wait(timeout=30)
        assert_all_gone(report)
        # Nothing can pass SIGKILL on: the command lives on, as it would under a shell.
        os.kill(report["pid"], signal.SIGTERM)
        process.communicate(timeout=30)
        assert work_dir.exists()
    finally:
        parked_owner.rename(owner)
    # The next run clears the working directory the killed one left.
    assert run(tmp_path, {"readers": 0, "keys": []}, ["true"]).returncode == 0
    assert not work_dir.exists()


def test_ctrl_c_ends_the_command_and_the_runner_cleans_up(tmp_path):
    report_path = tmp_path / "report.json"
    keys = write_keys(tmp_path, BOTH_TRANSPORTS)
    child = pexpect.spawn(str(RUNNER), [str(keys), "--", "sh", "-c",
                                        f'{" ".join(PROBE)} {report_path} && echo ready && exec sleep 30'],
                          timeout=30, encoding="utf-8")
    child.expect("ready")
    report = json.loads(report_path.read_text())
    assert report["terminal"] is True
    child.sendintr()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 128 + signal.SIGINT
    assert_all_gone(report)
    assert not Path(report["variables"]["VHID_DIR"]).exists()


def test_two_runs_side_by_side_keep_to_their_own_keys(tmp_path):
    go = tmp_path / "go"
    runs = []
    for serial in (111, 222):
        directory = tmp_path / str(serial)
        directory.mkdir()
        keys = {"readers": 2, "keys": [hid_key(serial=serial), pcsc_key(serial=serial)]}
        report_path = directory / "report.json"
        runs.append((serial, report_path, runner(directory, keys, [*PROBE, str(report_path), "--serials",
                                                                    "--wait-for", str(go)])))
    reports = [(serial, wait_for_file(path, process)) for serial, path, process in runs]
    go.touch()   # both were running at once
    for _, _, process in runs:
        process.communicate(timeout=30)
        assert process.returncode == 0
    for serial, report in reports:
        assert report["serials"] == {"pcsc": f"{serial:08x}", "hid": f"{serial:08x}"}
        assert_all_gone(report)
    assert reports[0][1]["control"]["PCSCLITE_CSOCK_NAME"] != reports[1][1]["control"]["PCSCLITE_CSOCK_NAME"]


@pytest.mark.parametrize("setup, message", [
    ("no-build", "build-settings.json is missing"),
    ("bad-key-file", "keys[0].transport: expected hid, pcsc or ccid"),
    ("slot-clash", "keys[1].slot: slot 0 already holds a token"),
    ("no-namespaces", "cannot give pcscd a mount namespace of its own"),
])
def test_setup_failures_are_reported_and_the_command_not_run(tmp_path, setup, message):
    marker = tmp_path / "ran"
    keys = {"readers": 2, "keys": [hid_key()]}
    environment = dict(os.environ)
    if setup == "no-build":
        environment["PLOVRIN_BUILD_DIR"] = str(tmp_path / "nowhere")
    elif setup == "bad-key-file":
        keys = {"keys": [hid_key(transport="bluetooth")]}
    elif setup == "slot-clash":
        keys = {"keys": [pcsc_key(), pcsc_key()]}
    else:   # a machine that refuses every namespace
        refusing = tmp_path / "bin" / "unshare"
        refusing.parent.mkdir()
        refusing.write_text("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
        refusing.chmod(0o755)
        environment["PATH"] = f"{refusing.parent}:{environment['PATH']}"
    result = run(tmp_path, keys, ["touch", str(marker)], env=environment)
    assert result.returncode == 125
    assert message in result.stderr and result.stderr.count("\n") == 1   # one line
    assert not marker.exists()


def test_usage_needs_the_double_dash(tmp_path):
    result = subprocess.run([str(RUNNER), str(write_keys(tmp_path, {"keys": []})), "true"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2 and "missing -- before the command" in result.stderr
