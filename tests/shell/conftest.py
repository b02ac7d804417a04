# SPDX-License-Identifier: MIT
# The real application window under a headless X server and session bus
# (the ctest entry runs pytest inside xvfb-run and dbus-run-session). Each
# test that needs a window starts trako-kovi with the test hooks and drives
# its page through the page-driver socket. The tests that need a real
# separation run the development engine's worker on tiny test weights,
# offline.
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from processes import cmdline, descendants, group_members  # noqa: E402
from waiting import wait_for, wait_until  # noqa: E402
from own_display import start_window_manager, stop_window_manager  # noqa: E402
from own_display import start_xvfb, stop_xvfb  # noqa: E402,F401 (the tests take it from here)
from window_app import SHELL, WindowApp, xdotool  # noqa: E402

EXE = os.environ.get("TRAKO_KOVI_EXE", "")
SYSTEM_PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
TOP = HERE.parents[1]
ENGINE_DIR = Path(os.environ.get("TRAKO_ENGINE_DIR") or Path(EXE).parent / "engine")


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


def wait_for_log(app, text, timeout=10.0):
    wait_for(lambda: text in app.log_text(), timeout, f"{text!r} in the log")


# --- a real separation ---------------------------------------------------------

@pytest.fixture(scope="session")
def tiny_models(tmp_path_factory):
    """The model cache with a tiny HTDemucs, built from a fixed seed."""
    if not (ENGINE_DIR / "worker" / "separate.py").is_file():
        pytest.skip(f"no development engine in {ENGINE_DIR}")
    root = tmp_path_factory.mktemp("models")
    subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                    "from tiny_models import build_demucs_hub; build_demucs_hub(sys.argv[2], names=('htdemucs',))",
                    str(TOP / "tests" / "worker"), str(root / "hf-home")], check=True, timeout=300)
    return root


def engine_env(models: Path, home: Path):
    """The development engine with the tiny model, the network blocked, and
    the jobs folder in the home's engine data home. The model's threads
    sleep while they wait rather than spin: beside the page and other tests
    on a busy machine, spinning threads hold a separation back for tens of
    seconds."""
    return {"TRAKO_KOVI_HOME": str(ENGINE_DIR), "TRAKO_ENGINE_HOME": str(home / "engine-home"),
            "HF_HOME": str(models / "hf-home"), "HUGGINGFACE_HUB_CACHE": str(models / "hf-home" / "hub"),
            "HF_HUB_OFFLINE": "1", "TORCH_HOME": str(models / "torch"), "PYTHONDONTWRITEBYTECODE": "1",
            "PYTHONPATH": str(TOP / "tests" / "worker" / "netblock"),
            "TRAKO_TEST_NETLOG": str(home / "network-attempts.log"), "OMP_WAIT_POLICY": "PASSIVE"}


def make_song(path: Path, seconds):
    """A stereo sine of `seconds`, in the format the file's suffix names."""
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=220:duration={seconds}", "-ac", "2", "-ar", "44100", str(path)],
                   check=True, timeout=120)
    return path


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


# The workers that worker_of found in this test.
_workers = []


@pytest.fixture(autouse=True)
def end_left_workers():
    """After a test: kills, by their ids, the process groups of the workers
    that a failure left running."""
    yield
    while _workers:
        worker = _workers.pop()
        if group_members(worker):
            try:
                os.killpg(worker, signal.SIGKILL)
            except ProcessLookupError:
                pass


def worker_of(app):
    """The id of the app's worker that separates (not an engine check's),
    which leads a process group of its own."""
    def found():
        return next((p for p in descendants(app.pid) if (args := cmdline(p))
                     and any(a.endswith(b"separate.py") for a in args) and b"--preflight" not in args), None)
    worker = wait_until("the worker", found, 30)
    _workers.append(worker)
    return worker


def start_job(app, song: Path, stage, shifts=1):
    """Starts the separation as the page does; returns its folder once the
    worker has announced `stage`. More shifts make the model stage last
    longer, with no more memory."""
    assert app.run(f"globalThis.__progress = []; await {SHELL}.listen('separation-progress', "
                   "(p) => globalThis.__progress.push(p)); return true;") is True
    answer = app.invoke("start_separation", {"request": {"input": str(song), "profile": "fast", "model": "htdemucs",
                                                          "format": "wav", "device": "cpu",
                                                          "shifts": shifts}})
    assert "ok" in answer, answer
    wait_until(f"the stage {stage}", lambda: any(
        p["stage"] == stage for p in app.run("return globalThis.__progress")), 120,
        detail=lambda: app.run("return globalThis.__progress")[-3:])
    return Path(answer["ok"])
