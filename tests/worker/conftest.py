# SPDX-License-Identifier: MIT
"""Shared fixtures of the worker tests: the development engine folder, the real
launcher run in a child process, and the network blocked everywhere."""
import atexit
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ENGINE = Path(os.environ.get("TRAKO_TEST_ENGINE", ROOT / "build" / "engine")).resolve()
WORKER_DIR = ENGINE / "worker"
LAUNCHER = WORKER_DIR / "separate.py"
NETBLOCK = Path(__file__).resolve().parent / "netblock"

if not LAUNCHER.is_file():
    raise RuntimeError(f"no development engine at {ENGINE}: build first (make build)")

sys.path.insert(0, str(WORKER_DIR))

# Model caches of this test session, empty until a fixture builds tiny models in
# them. Set before anything imports the model libraries, which read them once.
MODEL_HOME = Path(tempfile.mkdtemp(prefix="trako-kovi-test-models-"))
atexit.register(shutil.rmtree, MODEL_HOME, True)
os.environ["HF_HOME"] = str(MODEL_HOME / "hf-home")
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TORCH_HOME"] = str(MODEL_HOME / "torch")

# PyTorch's OpenMP threads spin for milliseconds after each parallel step before
# they sleep, and the worker sizes its pool by the core count whatever the load.
# The tiny models run thousands of such short steps: with every core busy, each
# one was spent spinning while the pool's other threads waited for a core (a
# `max` job took 14 minutes instead of 9 seconds). Idle threads sleep at once in
# this process and in every worker the tests start; the thread counts stay.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


@dataclass
class WorkerRun:
    status: int
    stdout: str
    stderr: str
    lines: list = field(default_factory=list)

    @property
    def events(self):
        return [json.loads(line) for line in self.lines]


# The shim that tells whatever reads the load average (getloadavg) the one in
# TRAKO_LOAD_AVERAGE.
LOAD_SHIM = Path(os.environ.get("TRAKO_LOAD_AVERAGE_SHIM", ROOT / "build" / "tests" / "worker" / "load_average.so"))


def busy_machine(load=40):
    """A worker's environment on a machine loaded far beyond its processors,
    as OpenMP reads it, and letting OpenMP shrink its teams by that load
    (OMP_DYNAMIC), as the demo engine's interpreter did."""
    assert LOAD_SHIM.is_file(), f"no load average shim at {LOAD_SHIM}: build first (make build)"
    return {"LD_PRELOAD": str(LOAD_SHIM), "TRAKO_LOAD_AVERAGE": str(load), "OMP_DYNAMIC": "true"}


def worker_env(extra=None, netlog=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TRAKO_")}
    env["PYTHONPATH"] = str(NETBLOCK)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if netlog is not None:
        env["TRAKO_TEST_NETLOG"] = str(netlog)
    env.update(extra or {})
    return env


@pytest.fixture
def netlog(tmp_path):
    """File in which a blocked connection attempt of a worker is recorded."""
    return tmp_path / "network-attempts.log"


@pytest.fixture
def run_worker(netlog):
    """Runs the real launcher as the application does: python -X utf8 separate.py ..."""

    def run(*args, env=None, cwd=None, timeout=600, seed=None):
        # With a seed, the launcher runs with Python's random numbers seeded
        # first, so that two runs draw the same (Demucs's random shifts).
        launch = [str(LAUNCHER)] if seed is None else [
            "-c", f"import random, runpy, sys; random.seed({int(seed)}); sys.argv = sys.argv[1:]; "
            "runpy.run_path(sys.argv[0], run_name='__main__')", str(LAUNCHER)]
        proc = subprocess.run(
            [sys.executable, "-X", "utf8", *launch, *map(str, args)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=worker_env(env, netlog),
            cwd=cwd,
            timeout=timeout,
        )
        out = proc.stdout.decode("ascii")  # the protocol is pure ASCII
        return WorkerRun(proc.returncode, out, proc.stderr.decode("utf-8", "replace"), out.splitlines())

    return run


@pytest.fixture(autouse=True)
def _block_network(monkeypatch):
    """No test reaches the network in-process either."""

    for name in ("connect", "connect_ex"):
        original = getattr(socket.socket, name)

        def refuse(self, address, *args, _original=original, **kwargs):
            if self.family == socket.AF_UNIX:
                return _original(self, address, *args, **kwargs)
            raise OSError(f"network blocked in tests: {address!r}")

        monkeypatch.setattr(socket.socket, name, refuse)


@pytest.fixture(scope="session")
def demucs_models():
    """Tiny HTDemucs models (htdemucs, htdemucs_6s and the htdemucs_ft bag) in
    the session's model-hub cache, where Demucs looks for them."""
    from tiny_models import build_demucs_hub

    return build_demucs_hub(os.environ["HF_HOME"])


@pytest.fixture(scope="session")
def separator_models():
    """A models folder with tiny BS-RoFormer, Mel-Band RoFormer karaoke and MDX23C
    drum-kit checkpoints and their YAMLs under the worker's file names. Shared:
    a test that damages a file works on its own copy."""
    from tiny_roformer import build_separator_models

    return build_separator_models(MODEL_HOME / "separator-models")


@pytest.fixture
def events(unmixer, monkeypatch):
    """The events the worker module emits during the test, as dictionaries."""
    seen = []
    monkeypatch.setattr(unmixer, "emit", seen.append)
    return seen


@pytest.fixture
def job(unmixer):
    """The job state, back at its values from before the test afterwards."""
    initial = dict(unmixer._JOB)
    yield unmixer._JOB
    unmixer._JOB.update(initial)


@pytest.fixture
def unmixer():
    """The built module, imported in-process (for what is not visible from outside)."""
    import unmixer as module

    return module
