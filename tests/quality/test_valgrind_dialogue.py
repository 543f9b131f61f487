"""valgrind's memcheck over a whole dialogue: no error, nothing definitely lost.

valgrind comes from VALGRIND (set by CTest). The runner's preload library
(the virtual hidraw bus) goes on to the program under valgrind.
"""

from __future__ import annotations

import os
from pathlib import Path

from dialogue import assert_dialogue_went_through, run_dialogue

MEMCHECK_FAILED = 99


def test_memcheck_finds_no_error_and_nothing_definitely_lost(tmp_path: Path) -> None:
    log_path = tmp_path / "memcheck.log"
    memcheck = (os.environ["VALGRIND"], "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=definite", f"--error-exitcode={MEMCHECK_FAILED}",
                "--track-origins=yes", f"--log-file={log_path}")
    dialogue = run_dialogue(tmp_path, memcheck, timeout=600)
    log = log_path.read_text()
    assert dialogue.status != MEMCHECK_FAILED, log
    assert_dialogue_went_through(dialogue)
    assert "ERROR SUMMARY: 0 errors from 0 contexts" in log, log
