# SPDX-License-Identifier: MIT
# Quitting the app in the middle of a real separation (the development
# engine's worker on tiny test weights, offline): SIGTERM, SIGHUP and the
# tray's "Salir de TRAKO" end the job as cancelled and leave no job folder;
# after a SIGKILL of the app and its worker the next list_jobs removes the
# folder that run left, and keeps a folder the user made and a job with a
# manifest. A "song" on which FFmpeg waits for ever and ignores SIGTERM (an
# HLS live playlist saved as .mp3) leaves no FFmpeg behind a cancel or the
# exit.
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import EXE, wait_for
from processes import alive, descendants
from test_tray import registered_item, tray, watcher  # noqa: F401 (a fixture)
from waiting import wait_until
from window_app import SHELL

TOP = Path(__file__).resolve().parents[2]
ENGINE_DIR = Path(os.environ.get("TRAKO_ENGINE_DIR") or Path(EXE).parent / "engine")
# The app's grace after a cancel, and at exit, before it kills the worker's
# process group (kStopGrace, kExitStopGrace).
CANCEL_GRACE = 5.0
EXIT_GRACE = 2.0


@pytest.fixture(scope="module")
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
    the jobs folder in the home's engine data home."""
    return {"TRAKO_KOVI_HOME": str(ENGINE_DIR), "TRAKO_ENGINE_HOME": str(home / "engine-home"),
            "HF_HOME": str(models / "hf-home"), "HUGGINGFACE_HUB_CACHE": str(models / "hf-home" / "hub"),
            "HF_HUB_OFFLINE": "1", "TORCH_HOME": str(models / "torch"), "PYTHONDONTWRITEBYTECODE": "1",
            "PYTHONPATH": str(TOP / "tests" / "worker" / "netblock"),
            "TRAKO_TEST_NETLOG": str(home / "network-attempts.log")}


def make_song(path: Path, seconds):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=220:duration={seconds}", "-ac", "2", "-ar", "44100", "-codec:a", "libmp3lame",
                    str(path)], check=True, timeout=120)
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


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return []


def worker_of(app):
    return wait_until("the worker", lambda: next(
        (p for p in descendants(app.pid) if any(a.endswith(b"separate.py") for a in cmdline(p))), None), 30)


def ffmpeg_reading(app, song: Path):
    def found():
        return next((p for p in descendants(app.pid)
                     if (args := cmdline(p)) and args[0].endswith(b"ffmpeg") and str(song).encode() in args), None)
    return wait_until("the worker's FFmpeg", found, 60)


def start_job(app, song: Path, stage):
    """Starts the separation as the page does; returns its folder once the
    worker has announced `stage`."""
    assert app.run(f"globalThis.__progress = []; await {SHELL}.listen('separation-progress', "
                   "(p) => globalThis.__progress.push(p)); return true;") is True
    answer = app.invoke("start_separation", {"request": {"input": str(song), "profile": "fast", "model": "htdemucs",
                                                          "format": "wav", "device": "cpu"}})
    assert "ok" in answer, answer
    wait_until(f"the stage {stage}", lambda: any(
        p["stage"] == stage for p in app.run("return globalThis.__progress")), 120,
        detail=lambda: app.run("return globalThis.__progress")[-3:])
    return Path(answer["ok"])


def users_folders(jobs: Path):
    """A folder the user made in the jobs folder, and a job with a manifest."""
    mine = jobs / "Mis cosas"
    mine.mkdir(parents=True)
    (mine / "nota.txt").write_text("mía")
    job = jobs / "Vieja-1"
    job.mkdir()
    (job / "manifest.json").write_text(json.dumps({"input": "/music/Vieja.mp3", "stems": {}}))
    return mine, job


@pytest.mark.parametrize("how", ["SIGTERM", "SIGHUP", "tray"])
def test_quitting_during_a_separation_leaves_no_job_folder(how, watcher, start_app, tiny_models,  # noqa: F811
                                                           tmp_path):
    home = tmp_path / "home"
    app = start_app(home=home, extra_env=engine_env(tiny_models, home))
    mine, old_job = users_folders(home / "engine-home" / "jobs")
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    assert (folder / "Larga-original.wav").is_file()
    worker = worker_of(app)

    began = time.monotonic()
    if how == "tray":
        tray("click", registered_item(watcher), "Salir de TRAKO")
    else:
        app.process.send_signal(getattr(signal, how))
    assert app.process.wait(timeout=15) == 0
    assert time.monotonic() - began < EXIT_GRACE + 3, "the exit stays prompt"
    assert not folder.exists(), sorted(p.name for p in folder.iterdir())
    assert not alive(worker)
    recent = json.loads((app.data_dir / "account.json").read_text())["recent_jobs"][-1]
    assert recent["error_code"] == "cancelled", recent
    assert (mine / "nota.txt").read_text() == "mía"
    assert (old_job / "manifest.json").is_file()


def test_after_a_sigkill_the_next_list_jobs_removes_the_folder_the_run_left(start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    env = engine_env(tiny_models, home)
    app = start_app(home=home, extra_env=env)
    mine, old_job = users_folders(home / "engine-home" / "jobs")
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    worker = worker_of(app)
    app.process.kill()
    app.process.wait(timeout=10)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: not alive(worker), what="the worker to end")
    assert (folder / "Larga-original.wav").is_file(), "the killed run leaves its folder"

    again = start_app(home=home, extra_env=env)
    answer = again.invoke("list_jobs", {"extraDirs": []})
    assert [Path(e["dir"]) for e in answer["ok"]] == [old_job]
    assert not folder.exists()
    assert (mine / "nota.txt").read_text() == "mía"
    assert (old_job / "manifest.json").is_file()


@pytest.mark.parametrize("how", ["cancel", "SIGTERM"])
def test_a_song_on_which_ffmpeg_never_ends_leaves_no_ffmpeg(how, start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    app = start_app(home=home, extra_env=engine_env(tiny_models, home))
    song = make_live_playlist(tmp_path / "music")
    folder = start_job(app, song, "decode")
    ffmpeg = ffmpeg_reading(app, song)
    time.sleep(0.5)
    assert alive(ffmpeg), "FFmpeg waits for the playlist"

    asked = time.monotonic()
    if how == "cancel":
        assert app.invoke("cancel_separation") == {"ok": None}
        grace = CANCEL_GRACE
    else:
        app.process.send_signal(signal.SIGTERM)
        assert app.process.wait(timeout=15) == 0
        grace = EXIT_GRACE
    wait_for(lambda: not alive(ffmpeg), timeout=max(0.0, grace + 1 - (time.monotonic() - asked)),
             what="FFmpeg to end within the grace and a second")
    wait_for(lambda: not folder.exists(), timeout=10, what="the job folder to go")
