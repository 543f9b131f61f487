"""Ties a child process's life to its parent's, even when the parent is killed outright."""

from __future__ import annotations

import ctypes
import signal

PR_SET_PDEATHSIG = 1


def terminate_with_parent() -> None:
    """For `preexec_fn`: the child gets SIGTERM when the process that forked it ends.

    The setting survives exec (of a program that is not set-user-ID), so it
    also covers what `unshare` and `sh -c "exec ..."` start in the child.
    """
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
