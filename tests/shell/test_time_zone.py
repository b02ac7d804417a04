# SPDX-License-Identifier: MIT
# The machine's zone changed while the app runs (a DJ who travels, the zone
# set in the system's settings): the History shown again writes its dates in
# the new zone, in the real window's own JavaScript engine. The machine is a
# mount namespace of the test's own, its /etc an overlay whose localtime the
# test points at a zone, as the system's settings do.
import json
import os
import subprocess
from datetime import datetime
from pathlib import Path

import pytest

from build_tree import need
from conftest import ENGINE_DIR, make_song, signed_in_home
from saved_sessions import saved_sessions
from small_disk import _namespace_prefix
from waiting import wait_until


class MachineZone:
    """/etc/localtime as the app's processes see it, in a namespace a holder
    process keeps; the app is started inside through wrap()."""

    def __init__(self, tmp: Path, zone: str):
        need("unshare")
        need("nsenter")
        prefix, why = _namespace_prefix()
        if prefix is None:
            pytest.skip(why)
        self.user = ["--user", "--preserve-credentials"] if "--map-root-user" in prefix else []
        upper, work = tmp / "etc-upper", tmp / "etc-work"
        upper.mkdir()
        work.mkdir()
        script = ('mount -t overlay overlay -o lowerdir=/etc,upperdir="$1",workdir="$2" /etc '
                  '&& ln -sfn "/usr/share/zoneinfo/$3" /etc/localtime && echo ready && exec sleep 86400')
        self.holder = subprocess.Popen([*prefix, "sh", "-c", script, "sh", str(upper), str(work), zone],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.holder.kill()
            self.holder.wait(timeout=10)
            pytest.skip("no overlay over /etc in a private mount namespace: " + self.holder.stderr.read().strip())

    def wrap(self):
        return ["nsenter", "--target", str(self.holder.pid), "--mount", *self.user, "--no-fork", f"--wd={os.getcwd()}",
                "--"]

    def set(self, zone: str):
        """Moves the machine to `zone`, as the system's settings do (the link replaced)."""
        subprocess.run([*self.wrap(), "ln", "-sfn", f"/usr/share/zoneinfo/{zone}", "/etc/localtime"], check=True,
                       timeout=30)

    def stop(self):
        self.holder.kill()
        self.holder.wait(timeout=10)


def history_dates(app):
    app.click("nav.rail button", "^Historial$")
    return wait_until("the two sessions' dates", lambda: len(d := app.run(
        "return [...document.querySelectorAll('.history-item .history-date')].map((e) => e.textContent)")) == 2 and d,
        30)


def in_zone(app, moments, zone):
    """The moments as the window's engine writes them in `zone`, by its own
    zone data (Debian's: older than Mexico's end of summer time in 2022)."""
    return app.run("const f = new Intl.DateTimeFormat('es-ES', { dateStyle: 'medium', timeStyle: 'short', timeZone: %s });"
                   " return %s.map((s) => f.format(s * 1000));" % (json.dumps(zone), json.dumps(moments)))


def test_the_history_shown_again_writes_its_dates_in_the_zone_the_machine_moved_to(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    jobs = home / "engine-home" / "jobs"
    tone = make_song(tmp_path / "tone.wav", seconds=1)
    saved_sessions(jobs, 2, {"vocals": tone, "other": tone}, "wav")
    # A winter night and a summer morning (UTC).
    moments = [datetime.fromisoformat(m).timestamp() for m in ("2026-12-01T23:30:00+00:00", "2026-07-01T10:00:00+00:00")]
    for i, at in enumerate(moments, 1):
        os.utime(jobs / f"Viejo-{i:03d}-0001" / "manifest.json", (at, at))
    zone = MachineZone(tmp_path, "Europe/Madrid")
    try:
        app = start_app(home=home, wrap=zone.wrap(), extra_env={
            "TZ": None, "TRAKO_KOVI_HOME": str(ENGINE_DIR), "TRAKO_ENGINE_HOME": str(home / "engine-home")})
        app.wait_text("Sube una canción")
        assert history_dates(app) == in_zone(app, moments, "Europe/Madrid")
        assert history_dates(app)[0] == "2 dic 2026, 0:30"
        app.click("nav.rail button", "^Separar$")
        zone.set("America/Mexico_City")
        dates = history_dates(app)
        assert dates == in_zone(app, moments, "America/Mexico_City")
        assert dates[0] == "1 dic 2026, 17:30"
    finally:
        zone.stop()
