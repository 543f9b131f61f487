"""The control interface: JSON requests and replies, one object per line, on a Unix socket.

Every reply is one JSON object; a failed request gets {"error": "..."}.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
from pathlib import Path
from typing import Any, Awaitable, Callable, Optional

from .control_error import ControlError
from .keyfile import KeyFileError, KeySpec, OtherProgramSpec, reader_entry_name
from .simulator import Simulator

MAX_LINE = 1 << 20


class ControlServer:
    def __init__(self, simulator: Simulator, environment: dict[str, Any]) -> None:
        self._simulator = simulator
        self._environment = environment
        self._server: Optional[asyncio.AbstractServer] = None
        self._path: Optional[Path] = None
        self._operations: dict[str, Callable[[dict], Awaitable[dict]]] = {
            "list": self._list, "add": self._add, "unplug": self._unplug, "replug": self._replug,
            "remove": self._remove, "set": self._set, "state": self._state, "stats": self._stats,
            "reset-stats": self._reset_stats, "environment": self._describe_environment,
            "readers": self._list_readers, "add-reader": self._add_reader, "remove-reader": self._remove_reader,
            "reorder-readers": self._reorder_readers, "hold-reader": self._hold_reader,
            "release-reader": self._release_reader, "start-other-program": self._start_other_program,
            "stop-other-program": self._stop_other_program, "other-programs": self._list_other_programs,
        }

    async def start(self, path: Path) -> None:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()
        self._server = await asyncio.start_unix_server(self._serve_client, str(path), limit=MAX_LINE)
        self._path = path

    async def close(self) -> None:
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
        if self._path is not None:
            with contextlib.suppress(FileNotFoundError):
                self._path.unlink()

    async def _serve_client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while line := await reader.readline():
                reply = await self._answer(line)
                writer.write(json.dumps(reply).encode() + b"\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            writer.close()

    async def _answer(self, line: bytes) -> dict:
        try:
            request = json.loads(line)
        except json.JSONDecodeError as error:
            return {"error": f"not JSON: {error}"}
        if not isinstance(request, dict):
            return {"error": "a request is a JSON object"}
        operation = self._operations.get(request.get("op"))
        if operation is None:
            return {"error": f"unknown op {request.get('op')!r}; known: {', '.join(self._operations)}"}
        try:
            return await operation(request)
        except (ControlError, KeyFileError) as error:
            return {"error": str(error)}
        except Exception as error:   # the equipment must keep serving whatever one request did
            return {"error": f"{type(error).__name__}: {error}"}

    async def _list(self, request: dict) -> dict:
        return {"keys": self._simulator.list()}

    async def _add(self, request: dict) -> dict:
        return await self._simulator.add(KeySpec.from_json(request.get("key"), "key"))

    async def _unplug(self, request: dict) -> dict:
        return await self._simulator.unplug(request.get("id"))

    async def _replug(self, request: dict) -> dict:
        return await self._simulator.replug(request.get("id"))

    async def _remove(self, request: dict) -> dict:
        return await self._simulator.remove(request.get("id"))

    async def _set(self, request: dict) -> dict:
        unknown = sorted(set(request) - {"op", "id", "faults", "latencyMs"})
        if unknown:
            raise ControlError(f"set changes only faults and latencyMs, not {', '.join(unknown)}")
        return self._simulator.set(request.get("id"), request.get("faults"), request.get("latencyMs"))

    async def _state(self, request: dict) -> dict:
        return self._simulator.state()

    async def _stats(self, request: dict) -> dict:
        if "id" in request:
            return self._simulator.stats(request["id"])
        return {"keys": self._simulator.all_stats()}

    async def _reset_stats(self, request: dict) -> dict:
        self._simulator.reset_stats(request.get("id"))
        return {}

    async def _describe_environment(self, request: dict) -> dict:
        return {**self._environment, "pcscdPid": self._simulator.pcscd_pid}

    async def _list_readers(self, request: dict) -> dict:
        return self._simulator.readers()

    async def _add_reader(self, request: dict) -> dict:
        entry = {name: value for name, value in request.items() if name in ("name", "nameHex")}
        return await self._simulator.add_reader(reader_entry_name(entry, "add-reader"), request.get("position"))

    async def _remove_reader(self, request: dict) -> dict:
        return await self._simulator.remove_reader(request.get("entry"))

    async def _reorder_readers(self, request: dict) -> dict:
        return await self._simulator.reorder_readers(request.get("entries"))

    async def _hold_reader(self, request: dict) -> dict:
        return await self._simulator.hold_reader(request.get("slot"))

    async def _release_reader(self, request: dict) -> dict:
        return await self._simulator.release_reader(request.get("slot"))

    async def _start_other_program(self, request: dict) -> dict:
        return await self._simulator.start_other_program(OtherProgramSpec.from_json(request.get("program"), "program"))

    async def _stop_other_program(self, request: dict) -> dict:
        return await self._simulator.stop_other_program(request.get("id"))

    async def _list_other_programs(self, request: dict) -> dict:
        return self._simulator.other_programs()
