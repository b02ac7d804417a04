# SPDX-License-Identifier: MIT
"""The real app window as the window suites drive it: the process on a home
of its own with the test hooks on, and the page-driver socket that runs
script in its page. Only the test builds (trako-kovi-test, trako-kovi-demo)
carry the hooks; the program that is installed ignores them."""
import json
import os
import re
import socket
import subprocess
import time
from pathlib import Path

from waiting import wait_for, wait_until

SHELL = "globalThis.__TRAKO_KOVI_SHELL__"


def xdotool(*args) -> list[str]:
    """What xdotool prints (window ids, a pid), split into words."""
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def program_with_hooks(exe) -> Path:
    """The program to drive for `exe`: the build tree's trako-kovi has no test
    hooks, so its test build beside it stands in for it."""
    exe = Path(exe)
    test_build = exe.with_name("trako-kovi-test")
    return test_build if exe.name == "trako-kovi" and test_build.is_file() else exe


def signed_in_home(home: Path):
    """A home whose account file holds a signed-in user: the page shows its
    screens rather than the sign-in."""
    data = home / ".local" / "share" / "com.kovidj.trakokovi"
    data.mkdir(parents=True)
    (data / "account.json").write_text(json.dumps({
        "device_fingerprint": "fp-0123456789abcdef", "analytics_id": "an-0123456789abcdef",
        "email": "ana@example.com", "dj_name": "DJ Ana",
        "last_state": {"signedIn": True, "email": "ana@example.com", "djName": "DJ Ana"}}))
    return home


class WindowApp:
    def __init__(self, exe, home: Path, args=(), extra_env=None, env=None, unset=("XDG_DATA_HOME",), log_mode="wb",
                 wrap=()):
        """Starts `exe` on `home`; `env` adds to the window's own variables,
        `extra_env` (the test's) comes last, `unset` are dropped first and a
        variable that `extra_env` sets to None is dropped last; `wrap` goes in
        front of the command (a prefix that execs it)."""
        self.home = home
        self.driver_path = home / "driver.sock"
        self.log_path = home / "app.log"
        merged = dict(os.environ)
        for name in unset:
            merged.pop(name, None)
        merged.update(HOME=str(home), **(env or {}))
        merged.update(
            LIBGL_ALWAYS_SOFTWARE="1",
            WEBKIT_DISABLE_COMPOSITING_MODE="1",
            TRAKO_KOVI_TEST_HOOKS="1",
            TRAKO_KOVI_PAGE_DRIVER=str(self.driver_path),
            NO_AT_BRIDGE="1",
            # No JACK client is tried for the web view's sound: it leaves its
            # database in /dev/shm.
            GST_PLUGIN_FEATURE_RANK=",".join(
                part for part in (os.environ.get("GST_PLUGIN_FEATURE_RANK", ""), "jackaudiosink:NONE") if part),
        )
        merged.update(extra_env or {})
        merged = {name: value for name, value in merged.items() if value is not None}
        # Without a session's runtime folder or a sound server named, the
        # sound client's runtime folder is in the test's home, not one of its
        # own in /tmp.
        if not any(merged.get(name) for name in ("XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")):
            merged["PULSE_RUNTIME_PATH"] = str(home / ".pulse-runtime")
        self.env = merged
        self.log = open(self.log_path, log_mode)
        self.exe = program_with_hooks(exe)
        self.process = subprocess.Popen([*wrap, str(self.exe), *args], env=merged, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self._conn = None

    @property
    def data_dir(self) -> Path:
        return self.home / ".local" / "share" / "com.kovidj.trakokovi"

    @property
    def pid(self):
        return self.process.pid

    def log_text(self) -> str:
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def open_driver(self, deadline):
        """Connects to the page driver by the monotonic `deadline`; fails when the app ends first."""
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"the app ended with {self.process.returncode}:\n{self.log_text()}")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(str(self.driver_path))
                self._conn = s.makefile("rw")
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("the page driver did not come up:\n" + self.log_text())
                time.sleep(0.1)

    def connect(self, timeout=30.0):
        """Connects to the page driver; returns once the embedded page shows
        its first screen (the root's first child)."""
        deadline = time.monotonic() + timeout
        self.open_driver(deadline)
        while time.monotonic() < deadline:
            if self.run("return document.readyState === 'complete' && !!document.querySelector('#root > *')") is True:
                return self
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
            "try { return { ok: await %s.invoke(%s, %s) }; } catch (e) { return { error: e }; }"
            % (SHELL, json.dumps(command), json.dumps(args or {})))

    # --- the page as a user sees it: elements by role and accessible name ---

    def find(self, selector, pattern):
        """Whether an element matching `selector` whose accessible name (its
        aria-label, else its text) matches the regular expression is there,
        and enabled (neither disabled nor marked unavailable)."""
        return self.run(f"""
            const re = new RegExp({json.dumps(pattern)});
            const named = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\\s+/g, ' ').trim();
            const el = [...document.querySelectorAll({json.dumps(selector)})].find((e) => re.test(named(e)));
            return el ? {{ enabled: !el.disabled && el.getAttribute('aria-disabled') !== 'true', name: named(el) }} : null;""")

    def click(self, selector, pattern, timeout=30):
        """Waits for the element to be there and enabled, then clicks it."""
        wait_until(f"{selector} {pattern!r}", lambda: (f := self.find(selector, pattern)) and f["enabled"], timeout,
                   detail=lambda: self.text()[:2000])
        return self.run(f"""
            const re = new RegExp({json.dumps(pattern)});
            const named = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\\s+/g, ' ').trim();
            const el = [...document.querySelectorAll({json.dumps(selector)})].find((e) => re.test(named(e)));
            el.click();
            return named(el);""")

    def pause_studio(self, timeout=30):
        """Pauses the Studio where it plays or waits for its stems still (a
        short song may have played to its end meanwhile, its button
        "Reproducir" again), in one step of the page, then waits for it to
        stand."""
        self.run("""
            const pause = [...document.querySelectorAll('button')].find(
              (b) => ['Pausar', 'Cargando'].includes(b.getAttribute('aria-label')));
            pause?.click();
            return true;""")
        wait_until("the Studio paused", lambda: self.find("button", "^Reproducir$"), timeout,
                   detail=lambda: self.text()[:2000])

    def window(self, visible=True):
        """The app's main window (its X id), or None."""
        ids = xdotool("search", *(["--onlyvisible"] if visible else []), "--pid", str(self.pid),
                      "--name", "TRAKO KOVI DJ")
        # The main window is the one the window manager manages (WebKit's
        # drag-and-drop leaves windows of its own with the same name).
        managed = [w for w in ids if "window state" in subprocess.run(["xprop", "-id", w, "WM_STATE"],
                                                                        capture_output=True, text=True).stdout]
        assert len(managed) <= 1, [(w, subprocess.run(["xprop", "-id", w], capture_output=True, text=True).stdout)
                                   for w in ids]
        return managed[0] if managed else None

    def text(self):
        return self.run("return document.body.innerText")

    def wait_text(self, pattern, timeout=30):
        return wait_until(f"the text {pattern!r}", lambda: re.search(pattern, self.text()), timeout,
                          detail=lambda: self.text()[:2000])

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


def wait_for_log(app, text, timeout=10.0):
    wait_for(lambda: text in app.log_text(), timeout, f"{text!r} in the log")
