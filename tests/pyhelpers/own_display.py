# SPDX-License-Identifier: MIT
"""An X server of its own for one app (Xvfb), or a Wayland compositor of its
own (weston, headless), which a test can kill as a crashed server, or a
log-out that sends no signal, would end it; and the window manager of a
suite's display."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from build_tree import need
from waiting import wait_until


def start_xvfb(width=1280, height=900, own_session=False):
    """(the server's process, its display name such as ":5"); `own_session`
    keeps it out of the test's process group."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=own_session)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number.isdigit():
        server.kill()
        server.wait(timeout=10)
        raise AssertionError("Xvfb did not start")
    server.display_number = int(number)
    return server, f":{number}"


def listened(path: Path) -> bool:
    """Whether a server answers on the Unix socket."""
    probe = socket.socket(socket.AF_UNIX)
    probe.settimeout(5)
    try:
        probe.connect(str(path))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def stop_xvfb(server):
    """Kills the server, as a crashed one ends, and takes away what a killed
    server leaves in /tmp (its socket, and its lock file where it made one),
    unless its number has been taken by another server since."""
    if server.poll() is None:
        server.kill()
        server.wait(timeout=10)
    number = getattr(server, "display_number", None)
    if number is None:
        return
    lock, listener = Path(f"/tmp/.X{number}-lock"), Path(f"/tmp/.X11-unix/X{number}")
    try:
        holder = int(lock.read_text().split()[0])
    except (OSError, ValueError, IndexError):
        holder = None
    if holder is not None and holder != server.pid:
        return
    if holder == server.pid:
        lock.unlink(missing_ok=True)
    try:
        mode = listener.lstat()
    except FileNotFoundError:
        return
    if stat.S_ISSOCK(mode.st_mode) and mode.st_uid == os.getuid() and not listened(listener):
        listener.unlink(missing_ok=True)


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
    maximize and minimize. One that ends before that, as one did once with
    no word while many X servers started at the same moment, is started once
    more, telling what it does (--debug); when that one ends too, the error
    holds what both said and what the display answers."""
    need("openbox")
    need("xprop")
    tries = []
    for argv in (["openbox"], ["openbox", "--debug"]):
        said = tempfile.TemporaryFile()
        wm = subprocess.Popen(argv, stdout=said, stderr=subprocess.STDOUT)

        def output():
            said.seek(0)
            return said.read().decode(errors="replace").strip() or "(it printed nothing)"
        wait_until("the window manager", lambda: wm.poll() is not None or wm_named_on_root(), 30,
                   lambda: f"{' '.join(argv)} is running but does not manage the display: {output()}")
        if wm.poll() is None:
            return wm
        tries.append(f"{' '.join(argv)} ended with {wm.returncode}: {output()}")
    root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
    raise AssertionError("the window manager did not start, twice:\n" + "\n".join(tries) +
                         f"\nthe display {os.environ.get('DISPLAY')} answers: {(root.stdout + root.stderr).strip()}")


def wm_named_on_root():
    root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
    return "window id #" in root.stdout


def stop_window_manager(wm):
    wm.terminate()
    wm.wait(timeout=10)


@dataclass
class Compositor:
    process: subprocess.Popen
    # What puts a GTK program on it: its runtime folder and socket, GDK's
    # Wayland backend, and no X display to fall back to.
    env: dict
    runtime: Path

    def log_text(self):
        return (self.runtime / "weston.log").read_text(errors="replace")


def start_weston() -> Compositor:
    """Debian's weston on its headless backend, with a runtime folder of its
    own (mode 0700, short enough for the socket's path). Its output is as
    large as the suites' X screens: the window is maximized, and weston ends
    a client whose window cannot fit. Its helper clients (the desktop
    shell's panel, the on-screen keyboard) run in its process group."""
    need("weston")
    runtime = Path(tempfile.mkdtemp(prefix="trako-wl-"))
    runtime.chmod(0o700)
    with open(runtime / "weston.log", "wb") as log:
        process = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-trako",
                                    "--idle-time=0", "--width=1600", "--height=1000"],
                                   env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime)), stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    compositor = Compositor(process, {"XDG_RUNTIME_DIR": str(runtime), "WAYLAND_DISPLAY": "wayland-trako",
                                      "GDK_BACKEND": "wayland", "DISPLAY": None}, runtime)

    def listening():
        if process.poll() is not None:
            raise AssertionError(f"weston ended with {process.returncode}: {compositor.log_text()}")
        return (runtime / "wayland-trako").exists()
    wait_until("weston's socket", listening, 30)
    return compositor


def stop_weston(compositor: Compositor):
    """Ends weston and its helper clients, and removes its runtime folder."""
    try:
        os.killpg(compositor.process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    compositor.process.wait(timeout=10)
    shutil.rmtree(compositor.runtime, ignore_errors=True)


@pytest.fixture
def own_compositor():
    """A Wayland compositor for one app; the test may kill it."""
    compositor = start_weston()
    yield compositor
    stop_weston(compositor)
