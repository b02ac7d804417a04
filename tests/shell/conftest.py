# SPDX-License-Identifier: MIT
# The real application window under a headless X server and session bus
# (the ctest entry runs pytest inside xvfb-run and dbus-run-session). Each
# test that needs a window starts trako-kovi with the test hooks and drives
# its page through the page-driver socket.
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from build_tree import need  # noqa: E402
from waiting import wait_for  # noqa: E402
from window_app import WindowApp, xdotool  # noqa: E402

EXE = os.environ.get("TRAKO_KOVI_EXE", "")
SYSTEM_PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="session", autouse=True)
def window_manager():
    """Maximize and minimize are the window manager's: run one for the session."""
    if not os.environ.get("DISPLAY"):
        pytest.skip("no X display: run under xvfb-run")
    need("openbox")
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    yield
    wm.terminate()
    wm.wait(timeout=10)


class App(WindowApp):
    def __init__(self, home: Path, args=(), extra_env=None, exe=None):
        super().__init__(exe or EXE, home, args, extra_env)

    def connect(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        self.open_driver(deadline)
        # The root's first stage on the page is the sign that the embedded page loaded.
        while time.monotonic() < deadline:
            if self.run("return document.readyState === 'complete' && !!document.querySelector('#root > *')") is True:
                return
            time.sleep(0.2)
        raise AssertionError("the page did not load:\n" + self.log_text())


@pytest.fixture
def start_app(tmp_path):
    apps = []

    def start(args=(), extra_env=None, home=None, connect=True, exe=None):
        h = home or tmp_path / f"home{len(apps)}"
        h.mkdir(parents=True, exist_ok=True)
        app = App(h, args, extra_env, exe)
        apps.append(app)
        if connect:
            app.connect()
        return app

    yield start
    for app in apps:
        app.stop()


def windows_of(pid: int, visible: bool) -> list[str]:
    return xdotool("search", *(["--onlyvisible"] if visible else []), "--pid", str(pid), "--name", "TRAKO KOVI DJ")


def iconified_windows_of(pid: int) -> list[str]:
    """The app's windows that the window manager keeps minimized (WM_STATE Iconic)."""
    def iconic(window):
        state = subprocess.run(["xprop", "-id", window, "WM_STATE"], capture_output=True, text=True).stdout
        return "window state: Iconic" in state
    return [w for w in windows_of(pid, visible=False) if iconic(w)]


def close_through_the_window_manager(window: str):
    """Alt+F4 on the window, as a user closes it."""
    xdotool("windowactivate", "--sync", window)
    xdotool("key", "--clearmodifiers", "alt+F4")


def wait_for_log(app, text, timeout=10.0):
    wait_for(lambda: text in app.log_text(), timeout, f"{text!r} in the log")
