#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the Orca suite (the command given) once no other run of it is going
on on this machine, from another clone, build or user: each loads every
core of its own accord where it measures, and two at once would load each
core twice over what the suite measures against.

The lock is a folder in the machine's lock folder, opened without following
a link; where that cannot be (another user's file or link under its name,
a folder this user may not open), this user's own lock in its cache is
taken instead, as before, and that is said. The lock is held here, not by
the suite, so that nothing the suite leaves running keeps it."""
import fcntl
import os
import signal
import subprocess
import sys
from pathlib import Path

NAME = "trako-kovi-orca-suite"


def machine_lock():
    base = Path("/run/lock") if Path("/run/lock").is_dir() else Path("/tmp")
    path = base / NAME
    try:
        os.mkdir(path, 0o755)
    except FileExistsError:
        pass
    except OSError as e:
        return None, f"{path}: {e.strerror}"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        return None, f"{path}: {e.strerror}"
    # Whatever this user's umask: every user's run opens it.
    if os.fstat(fd).st_uid == os.geteuid():
        os.fchmod(fd, 0o755)
    return fd, None


def user_lock():
    cache = os.environ.get("TRAKO_CACHE_DIR")
    if not cache:
        cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "trako-kovi"
    Path(cache).mkdir(parents=True, exist_ok=True)
    return os.open(Path(cache) / "orca-suite.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


def main(argv):
    if not argv:
        print("usage: one_orca_suite.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    fd, why = machine_lock()
    if fd is None:
        print(f"one_orca_suite: no lock for the whole machine ({why}); this user's own instead", file=sys.stderr)
        fd = user_lock()
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("one_orca_suite: waiting for another run of the Orca suite on this machine", file=sys.stderr, flush=True)
        fcntl.flock(fd, fcntl.LOCK_EX)
    suite = subprocess.Popen(argv)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, lambda sig, _frame: suite.send_signal(sig))
    code = suite.wait()
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
