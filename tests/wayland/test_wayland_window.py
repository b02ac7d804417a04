# SPDX-License-Identifier: MIT
# The app as a native Wayland client. A new user's road: sign-in through the
# browser and back by deep link (the web service's stand-in, the desktop's
# link handlers in the home), a "fast" separation, the job opened from the
# History and played in the Studio, a mix exported and a quit from the tray,
# with no GTK or GDK assertion in the log but those of a compositor without
# a seat. And the compositor killed during a separation: the app ends after
# its exit clean-up, and nothing of the job, the worker or the run is left.
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from processes import alive, descendants, group_members
from real_separation import EXE, engine_env, make_song, start_job, worker_of
from tray_host import TrayHost
from update_release import UpdateService
from waiting import wait_until
from window_app import wait_for_log

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures" / "demo"))
from demo_road import desktop_entries  # noqa: E402

POSITION = 'input[aria-label="Posición de reproducción"]'
# Headless weston has no seat: GDK's keymap asks the missing seat for its
# keyboard. A desktop always has one.
NO_SEAT = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed"


def assertions_in(log: str):
    """The GLib criticals in the log (a failed assertion of GTK or GDK)."""
    return [line for line in log.splitlines() if "-CRITICAL **" in line and NO_SEAT not in line]


def account(app):
    return json.loads((app.data_dir / "account.json").read_text())


@pytest.fixture
def service(tmp_path):
    s = UpdateService(tmp_path / "service")
    yield s
    s.stop()


@pytest.fixture
def late_tray(tmp_path):
    """A tray host that the test starts when it wants one (a panel that
    comes late): until then the desktop has none, as GNOME's default."""
    hosts = []

    def start():
        folder = tmp_path / "tray"
        folder.mkdir()
        hosts.append(TrayHost(folder))
        return hosts[-1]

    yield start
    for host in hosts:
        host.stop()


def test_a_wayland_run_signs_in_separates_plays_exports_and_quits_with_no_assertion(start_app, service, late_tray,
                                                                                    tiny_models, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    # Links of the app's scheme start the test build, as the installed
    # program's entry starts it.
    desktop_entries(home, EXE)
    # Not the worker's network block: the browser stand-in, which the app
    # starts too, reaches the service on the loopback.
    env = {**engine_env(tiny_models, home), "TRAKO_API_BASE": service.base,
           "TRAKO_DEMO_BROWSER_LOG": str(home / "browser.log"), "PYTHONPATH": None}
    app = start_app(home, env)
    # Sign-in: the browser follows the service's page to the deep link, which
    # a second start of the program hands to this one.
    app.wait_text("Inicia sesión")
    app.click("button", "^Continuar con Google$")
    wait_until("the sign-in", lambda: app.invoke("account_state").get("ok", {}).get("signedIn"), 60,
               detail=app.log_text)
    visited = (home / "browser.log").read_text().splitlines()
    assert visited[-1].startswith("trakokovi://oauth?ticket="), visited
    assert ("POST", "/auth/complete") in service.requests()
    wait_until("the app's frame", lambda: app.run("return !!document.querySelector('nav.rail')"), 30,
               detail=lambda: app.text()[:2000])

    # A fast separation by the real worker; the tray's picture follows it.
    song = make_song(tmp_path / "music" / "Canción de prueba.mp3", seconds=4)
    job = start_job(app, song, "finished")
    manifest = json.loads((job / "manifest.json").read_text())
    assert sorted(manifest["stems"]) == ["bass", "drums", "other", "vocals"]

    # The Studio plays it.
    app.click("nav.rail button", "^Historial$")
    app.click(".history-item [role=button]", "^Abrir «.+» en el estudio$")
    app.click("button", "^Reproducir$", timeout=60)
    wait_until("the Studio to play", lambda: app.run(f"return Number(document.querySelector("
                                                     f"{json.dumps(POSITION)})?.value ?? 0)") > 0.3, 20,
               detail=lambda: app.text()[:1500])
    app.pause_studio()

    # A mix exported from it.
    app.click("button", "^Exportar mezcla")
    saved = job / app.wait_text(r"Mezcla guardada: (\S+)").group(1)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                            str(saved)], capture_output=True, text=True, check=True)
    assert abs(float(probe.stdout) - 4.0) < 0.05

    # A panel comes, and the app is quit from its menu.
    tray = late_tray()
    wait_for_log(app, "tray host: the icon shows")
    below = descendants(app.pid)
    assert (app.data_dir / "mcp-bridge.json").exists()
    tray.call("click", "Salir de TRAKO")
    assert app.process.wait(timeout=30) == 0, app.log_text()
    wait_until("every process of the app to end", lambda: not [p for p in below if alive(p)], 15)
    assert not (app.data_dir / "mcp-bridge.json").exists()
    log = app.log_text()
    assert assertions_in(log) == [], log
    assert "Wayland compositor is lost" not in log


def test_killing_the_compositor_during_a_separation_leaves_nothing(start_app, own_compositor, tiny_models, tmp_path):
    home = tmp_path / "home"
    app = start_app(home, engine_env(tiny_models, home))
    bridge = app.data_dir / "mcp-bridge.json"
    assert bridge.exists()
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    worker = worker_of(app)
    # The worker runs in a process group of its own, with what it started.
    tree = [worker, *descendants(worker)]
    assert set(tree) <= set(group_members(worker))
    helpers = descendants(app.pid)

    os.kill(own_compositor.process.pid, signal.SIGKILL)
    status = app.process.wait(timeout=60)

    log = app.log_text()
    assert status == 1, log
    assert not [pid for pid in tree if alive(pid)]
    assert group_members(worker) == []
    wait_until("the app's children to end", lambda: not [pid for pid in helpers if alive(pid)], 10)
    assert not folder.exists(), sorted(p.name for p in folder.iterdir())
    assert not bridge.exists()
    recent = account(app)["recent_jobs"][-1]
    assert recent["error_code"] == "cancelled", recent
    # The app's own clean-up did it, before GDK could end the process on the
    # loss (the web process, a client of its own, still says GDK's words).
    assert "display: the connection to the Wayland compositor is lost; cleaning up" in log, log
