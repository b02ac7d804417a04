# SPDX-License-Identifier: MIT
# A saved folder on a share that stops answering (an ext4 image through
# fuse2fs, its daemon stopped: a hung network share or stick), in the real
# window: within two seconds the History says, in its status text, which
# folder does not answer, and shows the jobs folder's sessions and the
# share's as it last saw them; once the share answers, the word goes by
# itself. The share lives in a mount namespace
# of its own (tests/pyhelpers/hung_share.py), always resumed and ended
# before the test ends.
import json
import re
import subprocess
import time

from conftest import ENGINE_DIR, make_song, signed_in_home
from hung_share import HungShare
from saved_sessions import saved_sessions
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
        app.click(".history-head button", "Actualizar")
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
