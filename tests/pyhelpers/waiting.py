# SPDX-License-Identifier: MIT
"""Waiting for a condition that a process or the window brings about: asked
again and again until it holds, and a failure of the test when it does not
in time."""
import time


def wait_until(what, check, timeout, detail=None, interval=0.2):
    """The first true value of `check()`, asked every `interval` seconds;
    after `timeout` seconds an AssertionError names `what` and `detail()`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f"\n{detail()}" if detail else ""))
        time.sleep(interval)


def wait_for(predicate, timeout=10.0, what="condition"):
    """wait_until with the predicate first, asked every 0.1 s."""
    wait_until(what, predicate, timeout, interval=0.1)
