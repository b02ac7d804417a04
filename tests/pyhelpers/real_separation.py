# SPDX-License-Identifier: MIT
"""A real separation in the app's window: the development engine's worker
on a tiny HTDemucs built from a fixed seed, offline, started as the page
starts it. A suite's conftest takes the fixtures `tiny_models` and
`end_left_workers` (autouse) from here."""
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from processes import cmdline, descendants, group_members
from waiting import wait_until
from window_app import SHELL

TOP = Path(__file__).resolve().parents[2]
EXE = os.environ.get("TRAKO_KOVI_EXE", "")
ENGINE_DIR = Path(os.environ.get("TRAKO_ENGINE_DIR") or Path(EXE).parent / "engine")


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
