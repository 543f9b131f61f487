"""The lives of the runner's child processes: tied to the runner's, and ended by their PIDs."""

from __future__ import annotations

import ctypes
import signal
import subprocess

PR_SET_PDEATHSIG = 1


def terminate_with_parent() -> None:
    """For `preexec_fn`: the child gets SIGTERM when the process that forked it ends.

    The setting survives exec (of a program that is not set-user-ID), so it
    also covers what `unshare` and `sh -c "exec ..."` start in the child.
    """
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def stop_process(process: subprocess.Popen, timeout: float) -> None:
    """Asks the process to end (SIGTERM), kills it when it takes longer than `timeout`, and reaps it."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
