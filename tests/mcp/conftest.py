# SPDX-License-Identifier: MIT
"""Fixtures of the MCP client tests: the built programs, the pinned npm
tools (the official SDK and the Inspector CLI), and a headless application
over the development engine with tiny models, the network blocked."""
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pyhelpers"))
from build_tree import BUILD, TOP, base_path, built, npm_tools_folder  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")


@pytest.fixture(scope="session")
def trako_kovi():
    return built("TRAKO_KOVI_EXE", "trako-kovi")


@pytest.fixture(scope="session")
def npm_modules():
    folder = npm_tools_folder()
    if not (folder / ".complete").is_file() or not shutil.which("node"):
        pytest.skip("the npm tools are not installed (scripts/install.sh installs them)")
    return folder / "node_modules"


class Host:
    """The headless application: its home, environment and process."""

    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.home.mkdir()
        self.engine_home = root / "engine-home"
        self.netlog = root / "network-attempts.log"
        self.process = None
        self.log = root / "host.log"

    @property
    def data_dir(self):
        return self.home / ".local" / "share" / "com.kovidj.trakokovi"

    @property
    def jobs_dir(self):
        return self.engine_home / "jobs"

    def env(self, **extra):
        env = {"HOME": str(self.home), "PATH": base_path(), "LANG": "C.UTF-8", "TMPDIR": str(self.root),
               "TRAKO_ENGINE_HOME": str(self.engine_home), "TRAKO_KOVI_MCP_START_WAIT_MS": "1500"}
        # A sanitizer build's settings reach the programs under test.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start(self, exe, engine_dir, **extra):
        hf_home = self.root / "hf-home"
        python = os.environ.get("TRAKO_WORKER_PYTHON") or sys.executable
        subprocess.run([python, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                        "from tiny_models import build_demucs_hub; build_demucs_hub(sys.argv[2], names=('htdemucs',))",
                        str(TOP / "tests" / "worker"), str(hf_home)], check=True, timeout=300)
        env = self.env(TRAKO_KOVI_HOME=engine_dir, HF_HOME=hf_home, HUGGINGFACE_HUB_CACHE=hf_home / "hub",
                       HF_HUB_OFFLINE=1, TORCH_HOME=self.root / "torch", PYTHONDONTWRITEBYTECODE=1,
                       PYTHONPATH=TOP / "tests" / "worker" / "netblock", TRAKO_TEST_NETLOG=self.netlog, **extra)
        self.process = subprocess.Popen([str(exe)], env=env, stdout=subprocess.PIPE, stderr=open(self.log, "w"),
                                        text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.stop()
            raise AssertionError(f"the headless host did not start: {self.log.read_text()}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_host(tmp_path_factory, **extra):
    """A started headless application (skips when it or the engine is missing)."""
    exe = built("TRAKO_MCP_HOST_EXE", "trako-mcp-host")
    engine_dir = pathlib.Path(os.environ.get("TRAKO_ENGINE_DIR") or BUILD / "engine")
    if not (engine_dir / "worker").is_dir():
        pytest.skip(f"no development engine in {engine_dir}")
    h = Host(tmp_path_factory.mktemp("host"))
    h.start(exe, engine_dir, **extra)
    return h


@pytest.fixture(scope="session")
def no_sock_diag():
    """The preload that refuses the kernel's socket lookup, as some sandboxes
    and container runtimes do, checked to do so."""
    preload = built("TRAKO_NO_SOCK_DIAG", "tests/tools/libno-sock-diag.so")
    check = ("import socket\n"
             "socket.socket(socket.AF_INET, socket.SOCK_STREAM).close()\n"
             "try:\n"
             "    socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4)\n"
             "except PermissionError:\n"
             "    print('refused')\n")
    r = subprocess.run([sys.executable, "-c", check], env={**os.environ, "LD_PRELOAD": str(preload)},
                       capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "refused", r.stderr
    return {"LD_PRELOAD": str(preload)}


@pytest.fixture(scope="module")
def host_without_sock_diag(tmp_path_factory, no_sock_diag):
    """The headless application where the kernel refuses its socket lookup."""
    h = start_host(tmp_path_factory, **no_sock_diag)
    with open(f"/proc/{h.process.pid}/maps") as maps:
        assert no_sock_diag["LD_PRELOAD"] in maps.read()
    h.calls_env = no_sock_diag
    yield h
    h.stop()


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    h = start_host(tmp_path_factory)
    h.calls_env = {}
    yield h
    h.stop()


def make_song(path, seconds=3):
    ffmpeg = os.environ.get("TRAKO_TEST_FFMPEG") or shutil.which("ffmpeg")
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"sine=frequency=220:duration={seconds}", "-ac", "2", "-ar", "44100", str(path)],
                   check=True, timeout=60)
    return path


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
