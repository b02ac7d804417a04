# SPDX-License-Identifier: MIT
# Quitting the app in the middle of a real separation (the development
# engine's worker on tiny test weights, offline): SIGTERM, SIGHUP and the
# tray's "Salir de TRAKO" end the job as cancelled and leave no job folder;
# after a SIGKILL of the app and its worker the next list_jobs removes the
# folder that run left, and keeps a folder the user made and a job with a
# manifest. A file the user moved into the running job's folder survives a
# killed worker and a killed app, and keeps the folder; only the run's own
# files go. A quit or a cancel the moment the worker has written its
# manifest keeps the finished job, which the next start's history lists.
# A "song" on which FFmpeg waits for ever and ignores SIGTERM (an
# HLS live playlist saved as .mp3) leaves no FFmpeg behind a cancel or the
# exit, and the engine check that the page asks for as it loads ends with
# the app.
import json
import os
import signal
import time
from pathlib import Path

import pytest

from conftest import (ENGINE_DIR, engine_env, ffmpeg_reading, make_live_playlist, make_song, signed_in_home,
                      start_job, start_xvfb, stop_xvfb, wait_for, wait_until, worker_of)
from processes import alive, cmdline, descendants, group_members
from test_tray import registered_item, tray, watcher  # noqa: F401 (a fixture)

# The app's grace after a cancel, and at exit, before it kills the worker's
# process group (kStopGrace, kExitStopGrace).
CANCEL_GRACE = 5.0
EXIT_GRACE = 2.0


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


def kill_app_and_worker(app):
    """SIGKILL for the app and then its worker: nothing of the run tidies up."""
    worker = worker_of(app)
    app.process.kill()
    app.process.wait(timeout=10)
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: not alive(worker), what="the worker to end")


def test_after_a_sigkill_the_next_list_jobs_removes_the_folder_the_run_left(start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    env = engine_env(tiny_models, home)
    app = start_app(home=home, extra_env=env)
    mine, old_job = users_folders(home / "engine-home" / "jobs")
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    kill_app_and_worker(app)
    assert (folder / "Larga-original.wav").is_file(), "the killed run leaves its folder"

    again = start_app(home=home, extra_env=env)
    answer = again.invoke("list_jobs", {"extraDirs": []})
    assert [Path(e["dir"]) for e in answer["ok"]] == [old_job]
    assert not folder.exists()
    assert (mine / "nota.txt").read_text() == "mía"
    assert (old_job / "manifest.json").is_file()


def move_users_files_in(tmp_path, folder: Path):
    """The user moves a song of theirs (its only copy) and a folder named
    like the worker's scratch folder into the running job's folder."""
    mine = tmp_path / "mias"
    (mine / "trako-kovi-mixes_01").mkdir(parents=True)
    (mine / "Mi única copia.mp3").write_bytes(b"ID3 mine")
    (mine / "trako-kovi-mixes_01" / "mezcla.wav").write_bytes(b"RIFF mine")
    for name in ("Mi única copia.mp3", "trako-kovi-mixes_01"):
        os.rename(mine / name, folder / name)


def users_files_only(folder: Path):
    assert sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) == [
        "Mi única copia.mp3", "trako-kovi-mixes_01", "trako-kovi-mixes_01/mezcla.wav"]
    assert (folder / "Mi única copia.mp3").read_bytes() == b"ID3 mine"
    assert (folder / "trako-kovi-mixes_01" / "mezcla.wav").read_bytes() == b"RIFF mine"


def test_a_killed_worker_keeps_a_file_the_user_moved_into_its_folder(start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    app = start_app(home=home, extra_env=engine_env(tiny_models, home))
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    assert (folder / "Larga-original.wav").is_file()
    move_users_files_in(tmp_path, folder)
    os.kill(worker_of(app), signal.SIGKILL)

    def final():
        return next((p for p in app.run("return globalThis.__progress") if p["stage"] in ("error", "finished")), None)
    failed = wait_until("the job's end", final, 60)
    assert failed["stage"] == "error", failed
    assert failed["error"].startswith("El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL)."), failed
    assert failed["error"].endswith(f". Se ha conservado la carpeta «{folder}» porque contiene otros archivos."), failed
    users_files_only(folder)
    recent = json.loads((app.data_dir / "account.json").read_text())["recent_jobs"][-1]
    assert recent["error_detail"] == "El motor se detuvo de golpe: lo terminó la señal 9 (SIGKILL).", recent
    # The folder is the user's now: the history neither lists nor removes it.
    assert app.invoke("list_jobs", {"extraDirs": []}) == {"ok": []}
    users_files_only(folder)


def test_after_a_sigkill_a_file_the_user_moved_into_the_runs_folder_stays(start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    env = engine_env(tiny_models, home)
    app = start_app(home=home, extra_env=env)
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    move_users_files_in(tmp_path, folder)
    kill_app_and_worker(app)
    assert (folder / "Larga-original.wav").is_file(), "the killed run leaves its files"

    again = start_app(home=home, extra_env=env)
    assert again.invoke("list_jobs", {"extraDirs": []}) == {"ok": []}
    # The start's own sweep may hold the folder while the listing passes it by.
    wait_until("the run's files to go", lambda: not (folder / "Larga-original.wav").exists(), 10)
    users_files_only(folder)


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


# --- a quit the moment the worker has written its result ----------------------

RUNS = 3


def quit_when_the_result_is_written(app, folder: Path, how, watcher, server):
    """Waits for the job folder's manifest.json (polled every 10 ms), then
    quits or cancels at once; whether the worker still ran at that moment."""
    worker = worker_of(app)
    wait_until("the manifest", lambda: (folder / "manifest.json").exists(), 120, interval=0.01)
    still_working = alive(worker)
    if how == "SIGTERM":
        app.process.send_signal(signal.SIGTERM)
    elif how == "tray":
        tray("click", registered_item(watcher), "Salir de TRAKO")
    elif how == "display":
        server.kill()
    else:
        app.invoke("cancel_separation")
    return still_working


@pytest.mark.parametrize("how", ["SIGTERM", "tray", "display", "cancel"])
def test_a_quit_the_moment_the_result_is_written_keeps_the_finished_job(how, watcher, start_app,  # noqa: F811
                                                                       tiny_models, tmp_path):
    caught = 0
    for run in range(RUNS):
        home = signed_in_home(tmp_path / f"home{run}")
        env = engine_env(tiny_models, home)
        server = None
        if how == "display":
            server, env["DISPLAY"] = start_xvfb()
        try:
            app = start_app(home=home, extra_env=env)
            folder = start_job(app, make_song(tmp_path / "music" / f"Fin {run}.mp3", seconds=20), "init")
            caught += quit_when_the_result_is_written(app, folder, how, watcher, server)
            if how == "cancel":
                wait_until("the job's end", lambda: app.run("return globalThis.__progress")[-1]["stage"] in (
                    "finished", "cancelled", "error"), 60)
                assert app.run("return globalThis.__progress")[-1]["stage"] == "finished"
            else:
                assert app.process.wait(timeout=15) == (1 if how == "display" else 0), app.log_text()
        finally:
            if server:
                stop_xvfb(server)

        # The job as the worker left it: no lock marker, no scratch folder.
        assert sorted(p.name for p in folder.iterdir()) == sorted(
            ["manifest.json", "stems", f"Fin {run}-original.wav"])
        manifest = json.loads((folder / "manifest.json").read_text())
        assert sorted(manifest["stems"]) == ["bass", "drums", "other", "vocals"]
        for stem in manifest["stems"].values():
            assert Path(stem).is_file() and Path(stem).stat().st_size > 0, stem
        # The home's only job; a finished job's record is saved after its last event (after a cancel the app runs on).
        recent = wait_until("the job's record", lambda: (r := json.loads(
            (app.data_dir / "account.json").read_text()).get("recent_jobs")) and r[-1], 30)
        assert recent["ok"] is True, recent

        if how != "cancel":
            env.pop("DISPLAY", None)
            app = start_app(home=home, extra_env=env)
        assert [Path(e["dir"]) for e in app.invoke("list_jobs", {"extraDirs": []})["ok"]] == [folder]
        app.click("nav.rail button", "^Historial$")
        app.wait_text(f"Fin {run}")
        app.stop()
    assert caught > 0, "in none of the runs did the worker still run when its manifest appeared"


def test_quitting_during_the_engine_check_leaves_no_check_running(start_app, tmp_path):
    """The page asks for the engine check (separate.py --preflight) as it
    loads; a SIGTERM 0.3 s into it ends it with the app, not seconds later."""
    if not (ENGINE_DIR / "worker" / "separate.py").is_file():
        pytest.skip(f"no development engine in {ENGINE_DIR}")
    app = start_app(connect=False, extra_env={"TRAKO_KOVI_HOME": str(ENGINE_DIR)})

    def check():
        return next((p for p in descendants(app.pid) if b"--preflight" in cmdline(p)), None)
    checking = wait_until("the engine check", check, 60, interval=0.02)
    time.sleep(0.3)
    assert alive(checking), "the check still runs when the app is told to quit"
    app.process.send_signal(signal.SIGTERM)
    assert app.process.wait(timeout=15) == 0
    time.sleep(1.0)
    assert not alive(checking)
    assert group_members(checking) == [], "nothing the check started runs on"
