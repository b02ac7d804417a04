# SPDX-License-Identifier: MIT
"""An X server of its own for one app (Xvfb), which a test can kill as a
crashed server, or a log-out that sends no signal, would end it."""
import os
import subprocess

import pytest

from build_tree import need


def start_xvfb():
    """(the server's process, its display name such as ":5")."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number.isdigit():
        server.kill()
        server.wait(timeout=10)
        raise AssertionError("Xvfb did not start")
    return server, f":{number}"


def stop_xvfb(server):
    if server.poll() is None:
        server.kill()
        server.wait(timeout=10)


@pytest.fixture
def own_display():
    """An X server for one app; the test kills it, else the teardown does."""
    need("Xvfb")
    server, display = start_xvfb()
    yield server, display
    stop_xvfb(server)
