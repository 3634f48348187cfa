"""Silence the engine's construction line.

The engine announces every construction on the process's C-level standard
output (file descriptor 1), below Python's `sys.stdout`, so only redirecting
the descriptor hides it. While any thread is inside `silenced_stdout`, fd 1
points at the null device; the last thread to leave restores it, on every
exit path. Other threads' C-level writes during that window are lost too;
Python-level prints of other threads cannot happen inside the window's busy
part, since the engine keeps the interpreter lock while it builds.
"""

import ctypes
import os
import sys
import threading
from contextlib import contextmanager

_lock = threading.Lock()
_users = 0
_saved_fd = None

try:
    _libc_fflush = ctypes.CDLL(None).fflush
except (OSError, AttributeError):  # no C runtime to flush through ctypes
    _libc_fflush = None


def _flush_all():
    """Push out output already written, so that it is neither swallowed by
    the redirect nor emitted into the wrong place after it."""
    if sys.stdout is not None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
    if _libc_fflush is not None:
        _libc_fflush(None)


def _redirect():
    """Point fd 1 at the null device; the saved original, or None when the
    process has no fd 1 to protect."""
    _flush_all()
    try:
        saved = os.dup(1)
    except OSError:
        return None
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
    finally:
        os.close(null)
    return saved


def _restore(saved):
    try:
        _flush_all()
    finally:
        os.dup2(saved, 1)
        os.close(saved)


@contextmanager
def silenced_stdout():
    global _users, _saved_fd
    with _lock:
        if _users == 0:
            _saved_fd = _redirect()
        _users += 1
    try:
        yield
    finally:
        with _lock:
            _users -= 1
            if _users == 0 and _saved_fd is not None:
                saved, _saved_fd = _saved_fd, None
                _restore(saved)
