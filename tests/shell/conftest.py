# SPDX-License-Identifier: MIT
# The real application window under a headless X server and session bus
# (the ctest entry runs pytest inside xvfb-run and dbus-run-session). Each
# test that needs a window starts trako-kovi with the test hooks and drives
# its page through the page-driver socket. The tests that need a real
# separation run the development engine's worker on tiny test weights,
# offline.
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from busy_cores import BusyCores  # noqa: E402
from processes import cmdline, descendants  # noqa: E402
from waiting import wait_for, wait_until  # noqa: E402
from own_display import start_window_manager, stop_window_manager  # noqa: E402
from own_display import start_xvfb, stop_xvfb  # noqa: E402,F401 (the tests take it from here)
from window_app import SHELL, WindowApp, wait_for_log, xdotool  # noqa: E402,F401 (the tests take it from here)
from window_app import signed_in_home  # noqa: E402,F401 (the tests take it from here)
# The tests take these from here.
from real_separation import ENGINE_DIR, EXE, engine_env, make_song, start_job, worker_of  # noqa: E402,F401
from real_separation import end_left_workers, tiny_models  # noqa: E402,F401 (fixtures)

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
TOP = HERE.parents[1]


@pytest.fixture(scope="session", autouse=True)
def window_manager():
    """Maximize and minimize are the window manager's: run one for the session."""
    if not os.environ.get("DISPLAY"):
        pytest.skip("no X display: run under xvfb-run")
    wm = start_window_manager()
    yield
    stop_window_manager(wm)


class App(WindowApp):
    def __init__(self, home: Path, args=(), extra_env=None, exe=None, wrap=()):
        super().__init__(exe or EXE, home, args, extra_env, wrap=wrap)


@pytest.fixture
def start_app(tmp_path):
    apps = []

    def start(args=(), extra_env=None, home=None, connect=True, exe=None, wrap=()):
        h = home or tmp_path / f"home{len(apps)}"
        h.mkdir(parents=True, exist_ok=True)
        app = App(h, args, extra_env, exe, wrap)
        apps.append(app)
        if connect:
            app.connect()
        return app

    yield start
    for app in apps:
        app.stop()


# --- the Studio's sound -------------------------------------------------------

@pytest.fixture
def sink(tmp_path):
    from audio_sink import AudioSink  # noqa: E402 (only the sound tests start one)
    try:
        s = AudioSink(tmp_path / "sink")
    except RuntimeError as e:
        pytest.skip(f"no audio sink of the test's own: {e}")
    yield s
    s.stop()


@pytest.fixture
def busy():
    cores = BusyCores()
    yield cores
    cores.stop()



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


# --- a real separation ---------------------------------------------------------

def make_live_playlist(folder: Path):
    """An HLS live playlist saved as .mp3 beside its one segment: with no end
    mark FFmpeg waits the target duration (600 s) to reload it, local files
    only, and ignores SIGTERM meanwhile."""
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=220:duration=2", "-c:a", "aac", "-f", "mpegts", str(folder / "seg0.ts")],
                   check=True, timeout=60)
    song = folder / "En vivo.mp3"
    song.write_text("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:600\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXTINF:2.0,\nseg0.ts\n")
    return song


def ffmpeg_reading(app, song: Path):
    """The id of the app's FFmpeg (the worker's) that reads `song`."""
    def found():
        return next((p for p in descendants(app.pid)
                     if (args := cmdline(p)) and args[0].endswith(b"ffmpeg") and str(song).encode() in args), None)
    return wait_until("the worker's FFmpeg", found, 60)
