# SPDX-License-Identifier: MIT
"""Fixtures of the export tests: job folders of generated tones (one
frequency per stem), the test-only command runner around a temporary home,
and readers of the written files that nobody here wrote."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

TOP = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "pyhelpers"))
BUILD = pathlib.Path(os.environ.get("TRAKO_BUILD_DIR") or TOP / "build")
RATE = 44100
TIMEOUT_S = 300


def tool(var, name):
    path = os.environ.get(var) or shutil.which(name, path="/usr/bin:/bin")
    if not path or not pathlib.Path(path).is_file():
        pytest.skip(f"{name} is not available")
    return str(path)


@pytest.fixture(scope="session")
def ffmpeg():
    return tool("TRAKO_FFMPEG", "ffmpeg")


@pytest.fixture(scope="session")
def ffprobe(ffmpeg):
    beside = pathlib.Path(ffmpeg).with_name("ffprobe")
    return str(beside) if beside.is_file() else tool("TRAKO_FFPROBE", "ffprobe")


@pytest.fixture(scope="session")
def atomicparsley():
    return tool("TRAKO_ATOMICPARSLEY", "AtomicParsley")


@pytest.fixture(scope="session")
def system_python():
    """Debian's interpreter, which has python3-mutagen."""
    return tool("TRAKO_SYSTEM_PYTHON", "python3")


class Runner:
    """The test-only command runner with a home of its own."""

    def __init__(self, exe, root):
        self.exe = exe
        self.root = root
        self.env = {"HOME": str(root / "home"), "XDG_DATA_HOME": str(root / "data"), "PATH": "/usr/bin:/bin",
                    "LANG": "C.UTF-8", "TMPDIR": str(root)}

    def call(self, command, args):
        """The command's last line: {"reply": ...} or {"error": ...}."""
        r = subprocess.run([str(self.exe), command, json.dumps(args)], capture_output=True, text=True, env=self.env,
                           timeout=TIMEOUT_S)
        lines = r.stdout.strip().splitlines()
        assert lines, r.stderr
        return json.loads(lines[-1])

    def run(self, command, request):
        return self.call(command, {"request": request})

    def start(self, command, request):
        """The runner's process, left running."""
        return subprocess.Popen([str(self.exe), command, json.dumps({"request": request})], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.env)

    def export(self, command, request):
        """The written file's path; fails the test on an error reply."""
        line = self.run(command, request)
        assert "reply" in line, line
        return pathlib.Path(line["reply"])


@pytest.fixture
def runner(tmp_path):
    exe = pathlib.Path(os.environ.get("TRAKO_INVOKE_EXE") or BUILD / "trako-invoke")
    if not exe.is_file():
        pytest.skip(f"{exe} is not built")
    (tmp_path / "home").mkdir()
    return Runner(exe, tmp_path)


def run_checked(argv):
    r = subprocess.run([str(a) for a in argv], capture_output=True, timeout=TIMEOUT_S)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r


def tone(freq, seconds, amplitude=0.125):
    """A stereo sine as float frames, both channels equal."""
    t = np.arange(int(round(seconds * RATE))) / RATE
    mono = (amplitude * np.sin(2 * np.pi * freq * t)).astype(np.float32)
    return np.stack([mono, mono], axis=1)


def write_job(folder, tones, seconds=3.0):
    """A job folder as the worker leaves it: stems/<name>.wav (32-bit float,
    44.1 kHz stereo) for each name -> frequency, and manifest.json."""
    (folder / "stems").mkdir(parents=True)
    stems = {}
    for name, freq in tones.items():
        path = folder / "stems" / f"{name}.wav"
        sf.write(path, tone(freq, seconds), RATE, subtype="FLOAT")
        stems[name] = str(path)
    manifest = {"input": "/music/song.mp3", "stems": stems, "format": "wav", "model": "htdemucs"}
    (folder / "manifest.json").write_text(json.dumps(manifest))
    return stems


def decode(ffmpeg, path, stream=0):
    """One audio stream of a file as 44.1 kHz stereo float frames, by FFmpeg."""
    r = run_checked([ffmpeg, "-v", "error", "-nostdin", "-i", path, "-map", f"0:a:{stream}", "-ac", "2", "-ar",
                     str(RATE), "-f", "f32le", "pipe:1"])
    return np.frombuffer(r.stdout, dtype=np.float32).reshape(-1, 2)


def probe(ffprobe, path):
    r = run_checked([ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path])
    return json.loads(r.stdout)
