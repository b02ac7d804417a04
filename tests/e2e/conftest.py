# SPDX-License-Identifier: MIT
# The whole app on the road a new user takes, in its real window: the demo
# build (trako-kovi-demo, which trusts the build's demonstration catalog key)
# under a headless X server, a private session bus and a window manager (the
# ctest entry runs pytest inside xvfb-run and dbus-run-session), against the
# web service's stand-in serving the demo road of tests/fixtures/demo. The
# page is driven through the shell's test hooks; screenshots go to
# $TRAKO_E2E_ARTIFACTS.
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOP = HERE.parents[1]
sys.path.insert(0, str(TOP / "tests" / "fixtures" / "demo"))
sys.path.insert(0, str(TOP / "tests" / "pyhelpers"))
import demo_road  # noqa: E402
from build_tree import need  # noqa: E402
from own_display import start_window_manager, stop_window_manager  # noqa: E402
from processes import alive, descendants  # noqa: E402,F401 (the tests take them from here)
from steps import pytest_configure, pytest_runtest_makereport, pytest_runtest_setup  # noqa: E402,F401 (hooks)
from tray_host import TrayHost  # noqa: E402,F401 (the tests take it from here)
from waiting import wait_until  # noqa: E402
from window_app import SHELL, WindowApp, xdotool  # noqa: E402

EXE = os.environ.get("TRAKO_KOVI_DEMO_EXE", "")
BUILD = Path(os.environ.get("TRAKO_BUILD_DIR", TOP / "build"))
ARTIFACTS = Path(os.environ.get("TRAKO_E2E_ARTIFACTS", BUILD / "e2e-artifacts"))
SYSTEM_PYTHON = "/usr/bin/python3"
EVENTS = ("separation-progress", "engine-progress", "account-login")


@pytest.fixture(scope="session", autouse=True)
def window_manager():
    if not os.environ.get("DISPLAY"):
        pytest.skip("no X display: run under xvfb-run")
    if not EXE or not Path(EXE).is_file():
        pytest.skip("trako-kovi-demo is not built")
    shutil.rmtree(ARTIFACTS, ignore_errors=True)  # this run's screenshots only
    wm = start_window_manager()
    yield
    stop_window_manager(wm)


@pytest.fixture(scope="session")
def road(tmp_path_factory):
    """The demo road: packages, signed catalog, engine folder, desktop entries."""
    out = tmp_path_factory.mktemp("road")
    return demo_road.prepare(BUILD, out, netblock=TOP / "tests" / "worker" / "netblock", app=EXE)


class Standin:
    """The web service's stand-in, which can be cut and brought back on the
    same port."""

    def __init__(self, road, folder: Path):
        self.road = road
        self.dir = folder
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = 0
        self.process = None
        self.start()

    def start(self):
        argv = [sys.executable, self.road["standin"], "--dir", str(self.dir), "--catalog", self.road["catalog"],
                "--catalog-key", self.road["catalog_key"], "--files", self.road["shelf"],
                "--release", self.road["release"], "--port", str(self.port)]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])

    def cut(self):
        self.process.kill()
        self.process.wait(timeout=10)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def set_file(self, name, value):
        (self.dir / name).write_text(value if isinstance(value, str) else json.dumps(value))

    def requests(self, path_prefix=""):
        log = self.dir / "requests.jsonl"
        if not log.exists():
            return []
        rows = [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
        return [r for r in rows if r["path"].startswith(path_prefix)]


@pytest.fixture(scope="module")
def standin(road, tmp_path_factory):
    """The service's stand-in for a module's road."""
    s = Standin(road, tmp_path_factory.mktemp("service"))
    yield s
    s.stop()


class DemoApp(WindowApp):
    """trako-kovi-demo on a home of its own, its page driven through the
    page-driver socket; every event the page receives is kept."""

    def __init__(self, road, home: Path, standin: Standin, args=(), extra_env=None, wrap=()):
        self.road = road
        home.mkdir(parents=True, exist_ok=True)
        self.engine_home = home / "engine-home"
        demo_road.desktop_entries(home, road["app"])
        super().__init__(road["app"], home, args, extra_env, log_mode="ab",
                         unset=("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"),
                         env=dict(TRAKO_API_BASE=standin.base,
                                  TRAKO_ENGINE_HOME=str(self.engine_home),
                                  TRAKO_DEMO_BROWSER_LOG=str(home / "browser.log"),
                                  TRAKO_TEST_NETLOG=str(home / "network-attempts.log")), wrap=wrap)

    def connect(self, timeout=40.0):
        deadline = time.monotonic() + timeout
        self.open_driver(deadline)
        wait_until("the page", lambda: self.run(
            f"return location.protocol === 'app:' && document.readyState === 'complete' && !!{SHELL}"), timeout)
        listeners = " ".join(
            f"await {SHELL}.listen({json.dumps(e)}, (p) => globalThis.__e2e[{json.dumps(e)}].push(p));" for e in EVENTS)
        init = "{" + ", ".join(f"{json.dumps(e)}: []" for e in EVENTS) + "}"
        self.run(f"globalThis.__e2e = {init}; {listeners} return true;")
        return self

    def ok(self, command, args=None):
        answer = self.invoke(command, args)
        assert "ok" in answer, (command, answer)
        return answer["ok"]

    def events(self, name):
        return self.run(f"return globalThis.__e2e[{json.dumps(name)}]")

    def clear_events(self, name):
        self.run(f"globalThis.__e2e[{json.dumps(name)}] = []; return true;")

    def wait_event(self, name, match, timeout):
        def found():
            return next((e for e in self.events(name) if match(e)), None)
        return wait_until(f"{name} event", found, timeout, interval=0.3)

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        target = ARTIFACTS / f"{name}.png"
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", str(target)], capture_output=True, timeout=30)
        return target

    def worker_pids(self):
        out = subprocess.run(["pgrep", "-P", str(self.pid)], capture_output=True, text=True).stdout.split()
        pids = []
        for pid in out:
            try:
                cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if any(part.endswith(b"separate.py") for part in cmdline):
                pids.append(int(pid))
        return pids

    def stop(self, sig=signal.SIGTERM, timeout=20):
        return super().stop(sig, timeout)


def npm_modules():
    """The pinned npm tools (the MCP SDK, Claude Code), or None."""
    r = subprocess.run([str(TOP / "scripts" / "npm-tools.sh")], capture_output=True, text=True)
    folder = Path(r.stdout.strip()) if r.returncode == 0 else None
    if not folder or not (folder / ".complete").is_file() or not shutil.which("node"):
        return None
    return folder / "node_modules"


SDK_CLIENT = TOP / "tests" / "mcp" / "sdk_client.mjs"


def need_assistants(app):
    """The MCP server and the SDK, else the test is skipped."""
    modules = npm_modules()
    if not SDK_CLIENT.is_file() or not modules or not (modules / "@modelcontextprotocol" / "sdk").is_dir():
        pytest.skip("the MCP SDK client is not installed here")
    if "assistant bridge is not available" in app.log_text():
        pytest.skip("this build has no MCP server")
    return modules


def sdk_client(modules, program, env, song=None, client_name="Claude"):
    """The official SDK's client over `program --mcp`, started now."""
    argv = ["node", str(SDK_CLIENT), str(modules), str(program)] + ([str(song)] if song else [])
    return subprocess.Popen(argv, env=dict(env, CLIENT_NAME=client_name), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def sdk_result(client, timeout):
    out, err = client.communicate(timeout=timeout)
    assert client.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def make_song(path: Path, seconds=4.0):
    """A song FFmpeg makes: two tones and some noise, 44.1 kHz stereo MP3."""
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"sine=frequency=220:duration={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=660:duration={seconds}",
                    "-f", "lavfi", "-i", f"anoisesrc=color=pink:amplitude=0.05:duration={seconds}",
                    "-filter_complex", "[0][1][2]amix=inputs=3:normalize=0,aformat=channel_layouts=stereo",
                    "-ar", "44100", "-codec:a", "libmp3lame", "-b:a", "192k", str(path)], check=True)
    return path


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", str(path)],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def drop_file(app: DemoApp, path: Path):
    """Drags a file from a small source window onto the app's window, as a
    file manager would (tests/shell/drag_source.py)."""
    need("xdotool")
    window = app.window()
    assert window, "the window is not visible"
    source = subprocess.Popen([SYSTEM_PYTHON, str(TOP / "tests" / "shell" / "drag_source.py"), path.as_uri(), window],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        source.wait(timeout=40)
    except subprocess.TimeoutExpired:
        source.kill()
        pytest.fail("the drag did not finish")
