# SPDX-License-Identifier: MIT
# A home folder that cannot be written: the real window started with HOME
# on a read-only mount (in a mount namespace of its own, as root) and in an
# empty working folder. The engine beside the program is used whatever the
# home allows; a song dropped on the window and separated to the default
# folder makes nothing in the working folder, and the page says in Spanish
# which folder cannot be written; a separation to a folder the user chose
# runs to its end with the development engine and the tiny test weights.
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (App, ENGINE_DIR, EXE, HERE, SYSTEM_PYTHON, engine_env, make_song, signed_in_home, wait_until,
                      windows_of)
from window_app import SHELL, WindowApp, program_with_hooks

# Mounts the home read-only over itself, then runs the program from the working folder.
READ_ONLY_START = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$2" && exec "$3"'


class ReadOnlyHomeApp(WindowApp):
    """The app in a mount namespace of its own, HOME read-only in it; its
    socket and log live in `run_dir`."""

    def __init__(self, run_dir: Path, home: Path, work: Path, extra_env):
        super().__init__(shutil.which("unshare"), run_dir,
                         ["--mount", "--", "sh", "-c", READ_ONLY_START, "sh", str(home), str(work),
                          str(program_with_hooks(EXE))],
                         {**extra_env, "HOME": str(home)})

    connect = App.connect


@pytest.fixture
def read_only_home(tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a read-only mount of the home needs root and unshare")
    home = signed_in_home(tmp_path / "home")
    work = tmp_path / "work"
    work.mkdir()
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    return home, work, run_dir


def drop_on_window(app, song: Path):
    """Drags the song onto the window as a file manager would."""
    window = wait_until("the window", lambda: (w := windows_of(app.pid, visible=True)) and w[0], 30)
    source = subprocess.run([SYSTEM_PYTHON, str(HERE / "drag_source.py"), song.as_uri(), window],
                            capture_output=True, text=True, timeout=60)
    assert source.returncode == 0, source.stderr


def test_a_read_only_home_names_the_jobs_folder_and_a_chosen_folder_separates(read_only_home, tiny_models,
                                                                              tmp_path):
    home, work, run_dir = read_only_home
    env = engine_env(tiny_models, run_dir)
    # The engine is the one beside the program, and its data home the home's.
    for name in ("TRAKO_KOVI_HOME", "TRAKO_ENGINE_HOME"):
        env.pop(name)
    song = make_song(tmp_path / "music" / "Corta.mp3", seconds=3)
    app = ReadOnlyHomeApp(run_dir, home, work, env)
    try:
        app.connect()
        assert f"trako-kovi: engine in {ENGINE_DIR.resolve()}" in app.log_text(), app.log_text()[-2000:]
        data_home = home / ".local" / "share" / "TRAKO KOVI DJ"

        # The default folder: the song dropped on the window, "Separar" pressed.
        drop_on_window(app, song)
        app.wait_text("Corta.mp3")
        app.click("button", r"^Separar \d pistas$")
        said = f"No se puede escribir en la carpeta «{data_home / 'jobs'}»: su disco es de solo lectura."
        app.wait_text(re.escape(said))
        assert list(work.iterdir()) == [], "nothing is made in the working folder"
        assert not data_home.exists()

        # A folder the user chose: the job runs to its end.
        chosen = tmp_path / "Mis pistas"
        chosen.mkdir()
        assert app.run(f"globalThis.__progress = []; await {SHELL}.listen('separation-progress', "
                       "(p) => globalThis.__progress.push(p)); return true;") is True
        answer = app.invoke("start_separation", {"request": {"input": str(song), "outputDir": str(chosen),
                                                             "profile": "fast", "model": "htdemucs",
                                                             "format": "wav", "device": "cpu"}})
        assert "ok" in answer, answer
        folder = Path(answer["ok"])
        assert folder.parent == chosen
        wait_until("the job's end", lambda: any(p["stage"] in ("finished", "error")
                                                for p in app.run("return globalThis.__progress")), 180,
                   detail=lambda: app.run("return globalThis.__progress")[-3:])
        ends = [p for p in app.run("return globalThis.__progress") if p["stage"] in ("finished", "error")]
        assert ends[-1]["stage"] == "finished", ends[-1]
        manifest = json.loads((folder / "manifest.json").read_text())
        assert sorted(manifest["stems"]) == ["bass", "drums", "other", "vocals"]
        assert list(work.iterdir()) == []
    finally:
        app.stop()
