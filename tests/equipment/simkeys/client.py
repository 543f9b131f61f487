"""A client of the simulator's control interface, for test suites and scripts."""

from __future__ import annotations

import json
import os
import socket
import time
from pathlib import Path
from typing import Any, Callable, Optional, Union


class ControlRequestError(RuntimeError):
    """The simulator refused a request; the message is its "error" text."""


class ControlClient:
    def __init__(self, path: Union[str, Path, None] = None, timeout: float = 60.0) -> None:
        path = path if path is not None else os.environ.get("SIMKEYS_CONTROL")
        if not path:
            raise ControlRequestError("SIMKEYS_CONTROL is not set: run under scripts/with-simulated-keys")
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        self._socket.connect(str(path))
        self._stream = self._socket.makefile("rwb")

    def close(self) -> None:
        self._stream.close()
        self._socket.close()

    def __enter__(self) -> "ControlClient":
        return self

    def __exit__(self, *exception: Any) -> None:
        self.close()

    def request(self, request: dict) -> dict:
        """Sends one request and returns the reply; an {"error": ...} reply raises."""
        self._stream.write(json.dumps(request).encode() + b"\n")
        self._stream.flush()
        line = self._stream.readline()
        if not line:
            raise ControlRequestError("the simulator closed the control connection")
        reply = json.loads(line)
        if "error" in reply:
            raise ControlRequestError(reply["error"])
        return reply

    def list(self) -> list[dict]:
        return self.request({"op": "list"})["keys"]

    def add(self, key: dict) -> dict:
        return self.request({"op": "add", "key": key})

    def unplug(self, key_id: int) -> dict:
        return self.request({"op": "unplug", "id": key_id})

    def replug(self, key_id: int) -> dict:
        return self.request({"op": "replug", "id": key_id})

    def remove(self, key_id: int) -> dict:
        return self.request({"op": "remove", "id": key_id})

    def set(self, key_id: int, faults: Optional[dict] = None, latency_ms: Optional[dict] = None) -> dict:
        request: dict[str, Any] = {"op": "set", "id": key_id}
        if faults is not None:
            request["faults"] = faults
        if latency_ms is not None:
            request["latencyMs"] = latency_ms
        return self.request(request)

    def state(self) -> dict:
        return self.request({"op": "state"})

    def key_state(self, key_id: int) -> dict:
        return next(key for key in self.state()["keys"] if key["id"] == key_id)

    def stats(self, key_id: int) -> dict:
        return self.request({"op": "stats", "id": key_id})

    def reset_stats(self, key_id: Optional[int] = None) -> None:
        request: dict[str, Any] = {"op": "reset-stats"}
        if key_id is not None:
            request["id"] = key_id
        self.request(request)

    def environment(self) -> dict:
        return self.request({"op": "environment"})

    # --- readers (each request answers the readers as the op "readers" does) ------------------

    def readers(self) -> list[dict]:
        return self.request({"op": "readers"})["readers"]

    def add_reader(self, name: Union[str, bytes], position: Optional[int] = None) -> list[dict]:
        """Adds a vpcd entry (two readers) named `name` (bytes: any bytes), at the end or at `position`."""
        request: dict[str, Any] = {"op": "add-reader", **_name_field(name)}
        if position is not None:
            request["position"] = position
        return self.request(request)["readers"]

    def remove_reader(self, entry: int) -> list[dict]:
        return self.request({"op": "remove-reader", "entry": entry})["readers"]

    def reorder_readers(self, entries: list[int]) -> list[dict]:
        return self.request({"op": "reorder-readers", "entries": entries})["readers"]

    def hold_reader(self, slot: int) -> list[dict]:
        return self.request({"op": "hold-reader", "slot": slot})["readers"]

    def release_reader(self, slot: int) -> list[dict]:
        return self.request({"op": "release-reader", "slot": slot})["readers"]

    # --- other programs beside the keys (each request answers the program as other-programs lists it) ---

    def start_other_program(self, program: dict) -> dict:
        """Starts another program: {"kind": "pcscExclusive" | "pcscReset" | "hidBusy", ...}."""
        return self.request({"op": "start-other-program", "program": program})

    def stop_other_program(self, program_id: int) -> dict:
        return self.request({"op": "stop-other-program", "id": program_id})

    def other_programs(self) -> list[dict]:
        return self.request({"op": "other-programs"})["otherPrograms"]


def _name_field(name: Union[str, bytes]) -> dict[str, str]:
    return {"nameHex": name.hex()} if isinstance(name, bytes) else {"name": name}


def byte_string(data: dict, name: str) -> Optional[bytes]:
    """A string of a reply or a state as bytes: `name` as text, or `nameHex` (None when neither is there)."""
    if data.get(name + "Hex") is not None:
        return bytes.fromhex(data[name + "Hex"])
    return data[name].encode() if data.get(name) is not None else None


def wait_until(condition: Callable[[], bool], timeout: float = 10.0) -> bool:
    """Whether `condition` comes to hold within `timeout` seconds, asked every 10 ms: for waiting on what
    the keys, the readers and the other programs do meanwhile."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
