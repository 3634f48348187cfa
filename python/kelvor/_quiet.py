"""Keep the engine's construction line off the user's standard output.

The engine announces every construction ("CreateFromMesh!" and the like)
through C stdio's `stdout`, below Python's `sys.stdout`. Where the C
library lets that stream be swapped (glibc), a build points C's `stdout` at
a memory stream and, when the last concurrent build ends, points it back and
passes on what arrived there less one announcement per build. File
descriptor 1 is never touched: Python's writes (from any thread) and child
processes go to the real standard output as ever, in their order.

Elsewhere fd 1 itself is pointed at a pipe during builds, and a forwarding
thread copies everything that arrives to the real standard output, less one
construction line per build; the last build to finish restores fd 1 once
what arrived so far has been passed on. (Lines written in the instant fd 1
is restored may then pass earlier ones, and a child process started during
a build writes into the pipe.)
"""

import ctypes
import os
import sys
import threading
import time
from contextlib import contextmanager

try:
    import fcntl
    import termios
except ImportError:  # no FIONREAD to see what the pipe holds: restore without waiting
    fcntl = termios = None

# The announcement's text; an unbuffered C stdout writes its newline apart,
# so other threads' writes may come between the two.
ANNOUNCEMENTS = (b"CreateFromTriangles!", b"CreateFromMesh!", b"CreateFromPoints!")
# Seconds a build waits, at most, for captured output to be passed on before
# and after fd 1 is restored.
FORWARD_WAIT = 0.05
CHILD_WAIT = 1.0

try:
    _libc_fflush = ctypes.CDLL(None).fflush
except (OSError, AttributeError):  # no C runtime to flush through ctypes
    _libc_fflush = None


def _flush_all():
    """Push out output already written by Python and by C stdio, so that it
    goes where fd 1 points now."""
    if sys.stdout is not None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
    if _libc_fflush is not None:
        _libc_fflush(None)


def _write_all(fd, data):
    """Write all of `data`; a standard output that is gone (closed pipe,
    closed descriptor) drops it, as it would have without the capture."""
    while data:
        try:
            data = data[os.write(fd, data):]
        except InterruptedError:
            continue
        except OSError:
            return


def _bytes_waiting(fd):
    buffer = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buffer)
    return int.from_bytes(buffer, sys.byteorder)


class AnnouncementFilter:
    """Removes announcements from a byte stream, up to the number expected.

    Other writers' bytes are passed on unchanged and in order. An
    announcement's newline is the first newline at its place that begins an
    empty line: other threads write whole lines, so the newline written
    apart from its text shows as one.
    """

    def __init__(self):
        self.expected = 0
        self._held = b""
        self._newline_owed_at = None  # where the last removed text was

    def feed(self, data):
        """Bytes that can be passed on now, given the next `data`."""
        held = self._held + data
        while True:
            if self._newline_owed_at is not None:
                at = self._newline_owed_at
                if held[at:at + 1] == b"\n":
                    newline = at
                elif (blank := held.find(b"\n\n", at)) >= 0:
                    newline = blank + 1
                else:
                    break
                held = held[:newline] + held[newline + 1:]
                self._newline_owed_at = None
            if not self.expected:
                break
            found = [(held.find(text), text) for text in ANNOUNCEMENTS]
            found = [(at, text) for at, text in found if at >= 0]
            if not found:
                break
            at, text = min(found)
            held = held[:at] + held[at + len(text):]
            self.expected -= 1
            self._newline_owed_at = at
        # Keep what may still change: from a removed text whose newline has
        # not come, or a tail that may begin an announcement.
        keep_from = self._newline_owed_at
        if keep_from is None:
            keep_from = len(held) - (self._announcement_prefix(held) if self.expected else 0)
        if self._newline_owed_at is not None:
            self._newline_owed_at = 0
        self._held = held[keep_from:]
        return held[:keep_from]

    def finish(self):
        """Whatever is still held, once no more bytes will come."""
        rest, self._held = self._held, b""
        return rest

    @staticmethod
    def _announcement_prefix(data):
        for size in range(min(len(data), max(map(len, ANNOUNCEMENTS)) - 1), 0, -1):
            if any(text.startswith(data[-size:]) for text in ANNOUNCEMENTS):
                return size
        return 0


class _Capture:
    """fd 1 redirected into a pipe whose contents a thread forwards to the
    saved original through an `AnnouncementFilter`."""

    def __init__(self):
        _flush_all()
        self.original = os.dup(1)
        try:
            self._read_end, write_end = os.pipe()
        except OSError:
            os.close(self.original)
            raise
        os.dup2(write_end, 1)
        os.close(write_end)
        self._filter = AnnouncementFilter()
        self._filter_lock = threading.Lock()
        self._reading = False  # the reader waits for more, having passed on all it read
        self._reader = threading.Thread(target=self._forward, name="kelvor-stdout", daemon=True)
        self._reader.start()

    def expect_announcement(self):
        with self._filter_lock:
            self._filter.expected += 1

    def _forward(self):
        while True:
            self._reading = True
            try:
                chunk = os.read(self._read_end, 1 << 16)
            except InterruptedError:
                continue
            self._reading = False
            if not chunk:
                break
            with self._filter_lock:
                passed = self._filter.feed(chunk)
            _write_all(self.original, passed)
        _write_all(self.original, self._filter.finish())
        os.close(self._read_end)
        os.close(self.original)

    def _wait_until_forwarded(self):
        """Let the reader pass on what the pipe holds, so that other
        threads' next writes, which go straight to fd 1 once it is
        restored, come after it."""
        if fcntl is None:
            return
        deadline = time.monotonic() + FORWARD_WAIT
        while not (self._reading and _bytes_waiting(self._read_end) == 0) and time.monotonic() < deadline:
            time.sleep(1e-4)

    def abandon(self):
        """In a process forked during the build, which has no forwarding
        thread: fd 1 back to the real standard output."""
        os.dup2(self.original, 1)
        os.close(self.original)
        os.close(self._read_end)

    def close(self):
        """Restore fd 1 and pass on everything captured before returning."""
        try:
            _flush_all()
            self._wait_until_forwarded()
        finally:
            # This closes the pipe's write end, and the reader sees its end,
            # unless a child process started meanwhile holds a copy: then the
            # reader goes on forwarding the child's output in the background.
            os.dup2(self.original, 1)
            self._reader.join(timeout=CHILD_WAIT)


class _FileHead(ctypes.Structure):
    """The leading members of glibc's `struct _IO_FILE` (its public
    <bits/types/struct_FILE.h>), up to the stream's lock."""

    _fields_ = [("flags", ctypes.c_int)] + [(name, ctypes.c_void_p) for name in (
        "read_ptr", "read_end", "read_base", "write_base", "write_ptr", "write_end", "buf_base", "buf_end",
        "save_base", "backup_base", "save_end", "markers", "chain")] + [
        ("fileno", ctypes.c_int), ("flags2", ctypes.c_int), ("old_offset", ctypes.c_long),
        ("cur_column", ctypes.c_ushort), ("vtable_offset", ctypes.c_byte), ("shortbuf", ctypes.c_char * 1),
        ("lock", ctypes.c_void_p)]


class _StdioSwap:
    """C stdio's `stdout` pointed at a memory stream while engines are
    built.

    A writer that locked one stream may still write into the other once
    the pointer moves (stdio reads `stdout` anew for each step), so the
    memory stream is given the real stream's lock: whichever it took, it
    holds the one lock that guards both. One memory stream serves every
    build of the process and is never closed: a writer that took the
    pointer just before it moved back may still write into it (passed on at
    the next build's end)."""

    _stream = None  # FILE* of the memory stream, opened on first use
    _shares_lock_of = None  # the real stream whose lock it has
    _buffer = ctypes.c_char_p()
    _size = ctypes.c_size_t()

    def __init__(self, libc, stdout):
        self._libc, self._stdout = libc, stdout
        original = stdout.value
        if _StdioSwap._stream is None:
            real = _FileHead.from_address(original)
            if real.fileno != 1 or not real.lock:  # not the layout this relies on
                raise OSError("unexpected FILE layout")
            stream = libc.open_memstream(ctypes.byref(_StdioSwap._buffer), ctypes.byref(_StdioSwap._size))
            if not stream:
                raise OSError("no memory stream")
            _FileHead.from_address(stream).lock = real.lock
            _StdioSwap._stream, _StdioSwap._shares_lock_of = stream, original
        if original != _StdioSwap._shares_lock_of:  # stdout replaced since: the shared lock would not guard it
            raise OSError("stdout is another stream")
        self._filter = AnnouncementFilter()
        self._original = original
        libc.flockfile(original)
        stdout.value = _StdioSwap._stream
        libc.funlockfile(original)

    def expect_announcement(self):
        self._filter.expected += 1

    def abandon(self):
        """In a process forked during the build: `stdout` back, and the
        parent's captured bytes (the parent passes them on) dropped."""
        self._stdout.value = self._original
        self._libc.rewind(_StdioSwap._stream)

    def close(self):
        """Point `stdout` back and pass on what other writers put in the
        memory stream meanwhile, under the shared lock, so that C writers'
        next lines come after it."""
        libc, stream, original = self._libc, _StdioSwap._stream, self._original
        libc.flockfile(original)
        try:
            self._stdout.value = original
            libc.fflush(stream)
            data = ctypes.string_at(_StdioSwap._buffer, _StdioSwap._size.value)
            libc.rewind(stream)
            rest = self._filter.feed(data) + self._filter.finish()
            if rest:
                libc.fwrite(rest, 1, len(rest), original)
        finally:
            libc.funlockfile(original)


def _swappable_stdio():
    """(libc, C's `stdout` variable) where swapping the stream is known to
    work (glibc on a 64-bit machine), else None."""
    try:
        libc = ctypes.CDLL(None)
        libc.gnu_get_libc_version  # noqa: B018 (glibc only: other C libraries may keep stdout read-only)
        stdout = ctypes.c_void_p.in_dll(libc, "stdout")
    except (OSError, AttributeError, ValueError):
        return None
    if ctypes.sizeof(ctypes.c_void_p) != 8 or _FileHead.lock.offset != 136:
        return None
    libc.open_memstream.restype = ctypes.c_void_p
    libc.open_memstream.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
    for name in ("fflush", "rewind", "flockfile", "funlockfile"):
        getattr(libc, name).argtypes = [ctypes.c_void_p]
    libc.fwrite.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    return libc, stdout


_stdio = _swappable_stdio()
_lock = threading.Lock()
_users = 0
_capture = None


def _forget_in_child():
    """A process forked while a build was under way has no build of its own
    under way: its output goes where the real standard output is."""
    global _lock, _users, _capture
    capture, _capture, _users, _lock = _capture, None, 0, threading.Lock()
    if capture is not None:
        capture.abandon()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_in_child)


def _start_capture():
    """The C stdio swap where it can be made, else fd 1 through a pipe; None
    when neither can (no fd 1 to protect, no descriptors left): the line
    then gets through."""
    if _stdio is not None:
        try:
            return _StdioSwap(*_stdio)
        except OSError:
            pass
    try:
        return _Capture()
    except OSError:
        return None


@contextmanager
def hidden_construction_line():
    """Run one engine construction with its announcement kept off standard
    output; everything else written meanwhile, by any thread, still
    appears. Nested and concurrent uses share one capture."""
    global _users, _capture
    with _lock:
        if _users == 0:
            _capture = _start_capture()
        if _capture is not None:
            _capture.expect_announcement()
        _users += 1
    try:
        yield
    finally:
        with _lock:
            _users -= 1
            if _users == 0 and _capture is not None:
                capture, _capture = _capture, None
                capture.close()
