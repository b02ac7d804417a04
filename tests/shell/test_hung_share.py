# SPDX-License-Identifier: MIT
# A saved folder on a share that stops answering (an ext4 image through
# fuse2fs, its daemon stopped: a hung network share or stick), in the real
# window: the History shows the jobs folder's sessions within two seconds and
# says, in its status text, which folder does not answer; once the share
# answers, its session comes by itself. The share lives in a mount namespace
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
        share.hang()
        began = time.monotonic()
        app.click("nav.rail button", "^Historial$")
        shown = wait_until("the other sessions", lambda: len(r := rows(app)) == 3 and r, 30, interval=0.05)
        took = time.monotonic() - began
        assert took < SHOWN_WITHIN, (took, shown)
        assert all("Viejo" in r for r in shown), shown
        said = f"La carpeta «{share.at / 'Sets'}» no responde; sus sesiones se pondrán al día aquí cuando responda."
        app.wait_text(re.escape(said), 10)
        subprocess.run(["import", "-window", "root", str(tmp_path / "history-share-not-answering.png")], check=True)
        # The share answers again: its session comes without a touch.
        share.answer()
        app.wait_text("Compartida", 30)
        assert len(rows(app)) == 4
        assert "no responde" not in app.text()
    finally:
        share.stop()
