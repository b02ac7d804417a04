# SPDX-License-Identifier: MIT
# The real application window under a headless X server and session bus
# (the ctest entry runs pytest inside xvfb-run and dbus-run-session). Each
# test that needs a window starts trako-kovi with the test hooks and drives
# its page through the page-driver socket.
import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

EXE = os.environ.get("TRAKO_KOVI_EXE", "")
SYSTEM_PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent


def _need(tool):
    if not shutil.which(tool):
        pytest.skip(f"{tool} is not installed")


@pytest.fixture(scope="session", autouse=True)
def window_manager():
    """Maximize and minimize are the window manager's: run one for the session."""
    if not os.environ.get("DISPLAY"):
        pytest.skip("no X display: run under xvfb-run")
    _need("openbox")
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    yield
    wm.terminate()
    wm.wait(timeout=10)


class App:
    def __init__(self, home: Path, args=(), extra_env=None, exe=None):
        self.home = home
        self.driver_path = home / "driver.sock"
        self.log_path = home / "app.log"
        env = dict(os.environ)
        env.pop("XDG_DATA_HOME", None)
        env.update(
            HOME=str(home),
            LIBGL_ALWAYS_SOFTWARE="1",
            WEBKIT_DISABLE_COMPOSITING_MODE="1",
            TRAKO_KOVI_TEST_HOOKS="1",
            TRAKO_KOVI_PAGE_DRIVER=str(self.driver_path),
            NO_AT_BRIDGE="1",
        )
        env.update(extra_env or {})
        self.env = env
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([str(exe or EXE), *args], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self._conn = None

    @property
    def data_dir(self) -> Path:
        return self.home / ".local" / "share" / "com.kovidj.trakokovi"

    def log_text(self) -> str:
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def connect(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"the app ended with {self.process.returncode}:\n{self.log_text()}")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(str(self.driver_path))
                self._conn = s.makefile("rw")
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise AssertionError("the page driver did not come up:\n" + self.log_text())
        # The root's first stage on the page is the sign that the embedded page loaded.
        while time.monotonic() < deadline:
            if self.run("return document.readyState === 'complete' && !!document.querySelector('#root > *')") is True:
                return
            time.sleep(0.2)
        raise AssertionError("the page did not load:\n" + self.log_text())

    def send(self, body: str):
        """Starts the body of an async function in the page without waiting for it."""
        self._conn.write(body.replace("\n", " ") + "\n")
        self._conn.flush()

    def run(self, body: str):
        """Runs the body of an async function in the page; returns its JSON value."""
        self.send(body)
        answer = json.loads(self._conn.readline())
        if "error" in answer:
            raise AssertionError(f"page script failed: {answer['error']}")
        return answer["ok"]

    def invoke(self, command: str, args=None):
        """{'ok': reply} or {'error': text} of a command called by the page."""
        return self.run(
            "try { return { ok: await globalThis.__TRAKO_KOVI_SHELL__.invoke(%s, %s) }; }"
            " catch (e) { return { error: e }; }" % (json.dumps(command), json.dumps(args or {}))
        )

    def stop(self, sig=15, timeout=15):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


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


def xdotool(*args) -> list[str]:
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return r.stdout.split()


def windows_of(pid: int, visible: bool) -> list[str]:
    return xdotool("search", *(["--onlyvisible"] if visible else []), "--pid", str(pid), "--name", "TRAKO KOVI DJ")
