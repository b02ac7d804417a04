# SPDX-License-Identifier: MIT
# A saved folder on a share that stops answering (an ext4 image through
# fuse2fs, its daemon stopped: a hung network share or stick), in the real
# window: within two seconds the History says, in its status text, which
# folder does not answer, and shows the jobs folder's sessions and the
# share's as it last saw them; once the share answers, the word goes by
# itself. A quit while the History's look at the share is held in the
# kernel (a mirror that holds the calls it gets, as a share whose server
# stopped answering mid-call: no signal ends that look) takes the window
# away at once and ends the app, and a new start meanwhile opens its one
# window and ends as promptly. The shares live in mount namespaces of their
# own (tests/pyhelpers/hung_share.py, flaky_drive.py), always let go and
# ended before the test ends.
import json
import re
import signal
import subprocess
import time

import pytest

from conftest import ENGINE_DIR, make_song, signed_in_home, windows_of, xdotool
from flaky_drive import FlakyDrive
from hung_share import HungShare
from processes import stat_fields
from saved_sessions import saved_sessions
from test_tray import registered_item, tray, watcher  # noqa: F401 (a fixture)
from waiting import wait_until

# What the History may take to show what answers.
SHOWN_WITHIN = 2.0


def rows(app):
    return app.run("return [...document.querySelectorAll('.history-item')].map((r) => r.textContent)")


def test_the_history_shows_the_other_sessions_while_a_saved_folder_does_not_answer(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    tone = make_song(tmp_path / "tone.wav", seconds=1)
    stems = {name: tone for name in ("vocals", "drums", "bass", "other")}
    saved_sessions(home / "engine-home" / "jobs", 3, stems, "wav")
    share = HungShare(tmp_path / "share", tmp_path / "share.img")
    try:
        # A session the app saved on the share, noted in its data folder.
        folder = share.at / "Sets" / "Compartida-0001"
        (share.view(folder) / "stems").mkdir(parents=True)
        own = {}
        for name in stems:
            own[name] = str(folder / "stems" / f"{name}.wav")
            share.view(own[name]).write_bytes(tone.read_bytes())
        share.view(folder / "manifest.json").write_text(json.dumps(
            {"input": "/music/Compartida.mp3", "format": "wav", "model": "htdemucs", "stems": own}))
        data = home / ".local" / "share" / "com.kovidj.trakokovi"
        (data / "job-roots.json").write_text(json.dumps([str(share.at / "Sets")]))
        app = start_app(home=home, wrap=share.wrap(), extra_env={
            "TRAKO_KOVI_HOME": str(ENGINE_DIR), "TRAKO_ENGINE_HOME": str(home / "engine-home")})
        app.wait_text("Sube una canción")
        # The History seen whole once, the share answering.
        app.click("nav.rail button", "^Historial$")
        wait_until("the sessions", lambda: len(rows(app)) == 4, 30)
        share.hang()
        began = time.monotonic()
        app.click(".history-head [role=button]", "Actualizar")
        said = f"La carpeta «{share.at / 'Sets'}» no responde; sus sesiones se pondrán al día aquí cuando responda."
        wait_until("the word on the share", lambda: said in app.text(), 30, interval=0.05)
        took = time.monotonic() - began
        assert took < SHOWN_WITHIN, took
        # The jobs folder's sessions, and the share's as it was last seen.
        shown = rows(app)
        assert len(shown) == 4 and sum("Viejo" in r for r in shown) == 3, shown
        assert any("Compartida" in r for r in shown), shown
        subprocess.run(["import", "-window", "root", str(tmp_path / "history-share-not-answering.png")], check=True)
        # The share answers again: the word goes without a touch, its session stays.
        share.answer()
        wait_until("the share's answer", lambda: "no responde" not in app.text(), 30)
        assert len(rows(app)) == 4
    finally:
        share.stop()


# What a quit may take to take the window away, and to end the app: its
# clean-up's limit (kExitCleanUpLimit) and some.
GONE_WITHIN = 2.0
ENDED_WITHIN = 10.0


def ended(pid):
    """Whether the process has ended: gone, or its main thread a zombie (a
    thread held in the kernel by the share stays until the share answers)."""
    fields = stat_fields(pid)
    return fields is None or fields[0] == "Z"


def shown_windows():
    """Every window of the app's on screen, whichever run's."""
    return xdotool("search", "--onlyvisible", "--name", "TRAKO KOVI DJ")


def start_on_the_held_share(start_app, home, share):
    app = start_app(home=home, wrap=share.wrap(), extra_env={
        "TRAKO_KOVI_HOME": str(ENGINE_DIR), "TRAKO_ENGINE_HOME": str(home / "engine-home")})
    app.wait_text("Sube una canción")
    return app


def look_at_the_history(app, share):
    app.click("nav.rail button", "^Historial$")
    app.wait_text(re.escape(f"La carpeta «{share.at / 'Sets'}» no responde"), 10)


@pytest.mark.parametrize("how", ["SIGTERM", "tray"])
def test_a_quit_while_a_look_at_a_saved_folder_is_held_takes_the_window_away_and_ends_the_app(
        how, watcher, start_app, tmp_path):  # noqa: F811
    home = signed_in_home(tmp_path / "home")
    tone = make_song(tmp_path / "tone.wav", seconds=1)
    saved_sessions(home / "engine-home" / "jobs", 1, {"vocals": tone}, "wav")
    (tmp_path / "share-source" / "Sets").mkdir(parents=True)
    share = FlakyDrive(tmp_path / "share", tmp_path / "share-source", tmp_path)
    try:
        data = home / ".local" / "share" / "com.kovidj.trakokovi"
        (data / "job-roots.json").write_text(json.dumps([str(share.at / "Sets")]))
        first = start_on_the_held_share(start_app, home, share)
        share.hang()
        look_at_the_history(first, share)

        began = time.monotonic()
        if how == "tray":
            tray("click", registered_item(watcher), "Salir de TRAKO")
        else:
            first.process.send_signal(signal.SIGTERM)
        wait_until("the window to go", lambda: shown_windows() == [], GONE_WITHIN + 3, interval=0.05)
        took = time.monotonic() - began
        assert took < GONE_WITHIN, took
        wait_until("the app to end", lambda: ended(first.pid), ENDED_WITHIN + 10, interval=0.1)
        assert time.monotonic() - began < ENDED_WITHIN

        # Started again while the share still hangs: one window, which a
        # quit takes away as promptly.
        second = start_on_the_held_share(start_app, home, share)
        assert shown_windows() == windows_of(second.pid, visible=True) and len(shown_windows()) == 1
        look_at_the_history(second, share)
        began = time.monotonic()
        second.process.send_signal(signal.SIGTERM)
        wait_until("the second window to go", lambda: shown_windows() == [], GONE_WITHIN + 3, interval=0.05)
        assert time.monotonic() - began < GONE_WITHIN
        wait_until("the second app to end", lambda: ended(second.pid), ENDED_WITHIN + 10, interval=0.1)
    finally:
        share.stop()
