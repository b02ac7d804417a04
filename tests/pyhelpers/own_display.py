# SPDX-License-Identifier: MIT
"""An X server of its own for one app (Xvfb), which a test can kill as a
crashed server, or a log-out that sends no signal, would end it; and the
window manager of a suite's display."""
import os
import subprocess
import tempfile

import pytest

from build_tree import need
from waiting import wait_until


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


def start_window_manager():
    """openbox on $DISPLAY, once it manages the display: it has named itself
    on the root window, so a window mapped from now on is its to place,
    maximize and minimize."""
    need("openbox")
    need("xprop")
    said = tempfile.TemporaryFile()
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=said)

    def managing():
        if wm.poll() is not None:
            said.seek(0)
            raise AssertionError(f"openbox ended with {wm.returncode}: {said.read().decode(errors='replace')}")
        root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
        return "window id #" in root.stdout
    wait_until("the window manager", managing, 30)
    return wm


def stop_window_manager(wm):
    wm.terminate()
    wm.wait(timeout=10)
