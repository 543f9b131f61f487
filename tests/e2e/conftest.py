"""Fixtures of the end-to-end suites: the tool's build and its runs on a pty."""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Callable, Iterator

import pytest

E2E_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(E2E_DIR))

from console_session import PROGRAM_NAME, REPO_ROOT, ConsoleSession  # noqa: E402
from key_sets import KeySet  # noqa: E402


@pytest.fixture(scope="session")
def build_dir() -> Path:
    directory = Path(os.environ.get("PLOVRIN_BUILD_DIR") or REPO_ROOT / "build").resolve()
    if not (directory / PROGRAM_NAME).is_file():
        pytest.fail(f"{directory / PROGRAM_NAME} is not built (PLOVRIN_BUILD_DIR names the build directory)")
    return directory


@pytest.fixture(scope="session")
def address_sanitized(build_dir: Path) -> bool:
    """Whether the tool was built with AddressSanitizer, whose shadow memory keeps the tool from
    setting its ceiling on its data."""
    cache = build_dir / "CMakeCache.txt"
    if not cache.is_file():
        return False
    for line in cache.read_text().splitlines():
        if line.startswith("PLOVRIN_SANITIZE:"):
            return "address" in line.partition("=")[2].split(",")
    return False


@pytest.fixture
def start_console(build_dir: Path) -> Iterator[Callable[[KeySet], ConsoleSession]]:
    """Starts the tool beside the keys of a key set; each run gets a directory of its own."""
    started: list[tuple[ConsoleSession, Path]] = []

    def start(keys: KeySet, timeout: float = 30.0) -> ConsoleSession:
        # A short directory: the control socket's path must fit into sockaddr_un.
        workdir = Path(tempfile.mkdtemp(prefix="e2e-"))
        session = ConsoleSession.beside_keys(keys.path, workdir, build_dir, timeout=timeout)
        started.append((session, workdir))
        return session

    yield start
    for session, workdir in started:
        session.close()
        shutil.rmtree(workdir, ignore_errors=True)
