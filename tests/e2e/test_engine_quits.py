# SPDX-License-Identifier: MIT
"""The engine set-up cut by a quit, on a new user's road in the real window:
the app on an X server of its own, signed in through the browser, its set-up
running, then ended by SIGTERM, by SIGKILL, or by the loss of its X server;
then a start on the suite's display. A quit while the basic models download
leaves an engine that the next start's set-up finishes, resuming the part
file, before a separation runs; a quit in the middle of an unpack leaves a
staging folder that the next start removes."""
import json
import re
import signal
from pathlib import Path

import pytest

from conftest import DemoApp, Standin, alive, descendants, make_song, wait_until
from own_display import own_display, stop_xvfb  # noqa: F401 (a fixture)

INTERRUPTIONS = ["SIGTERM", "SIGKILL", "X server killed"]
STAGING = re.compile(r"\.unpack-[0-9a-f]{32}")
FOUR_STEMS = ["vocals", "drums", "bass", "other"]


@pytest.fixture
def standin(road, tmp_path):
    s = Standin(road, tmp_path / "service")
    yield s
    s.stop()


def installed_files(app):
    try:
        return sorted(json.loads((app.engine_home / "installed.json").read_text())["files"])
    except (OSError, ValueError):
        return []


def staging_folders(engine_home):
    try:
        return [p for p in engine_home.iterdir() if STAGING.fullmatch(p.name) and p.is_dir()]
    except OSError:
        return []


def signed_in_on(display, road, home, standin, env=None):
    """The app on `display`, signed in through the browser: its set-up starts."""
    app = DemoApp(road, home, standin, extra_env={"DISPLAY": display, **(env or {})}).connect()
    app.wait_text("Inicia sesión")
    app.click("button", "^Continuar con Google$")
    app.wait_text("Preparando TRAKO")
    return app


def interrupt(app, how, server):
    """Ends the app as `how` says and waits until nothing of it runs."""
    below = descendants(app.pid)
    if how == "SIGTERM":
        app.process.send_signal(signal.SIGTERM)
    elif how == "SIGKILL":
        app.process.kill()
    else:
        stop_xvfb(server)
    app.process.wait(timeout=30)
    app.stop()
    wait_until("every process of the app to end", lambda: not any(alive(pid) for pid in below), 30)


def start_again(road, home, standin):
    """The next start, on the suite's display: the set-up shows and finishes."""
    app = DemoApp(road, home, standin).connect()
    app.wait_text("Preparando TRAKO")
    app.screenshot(f"engine-quits-{home.parent.name}-setup")
    wait_until("the set-up to finish", lambda: app.run("return !!document.querySelector('nav.rail')"), 180,
               detail=lambda: app.text()[:2000])
    status = app.ok("engine_status")
    assert status["installed"] is True and status["missing"] == [], status
    return app


@pytest.mark.parametrize("how", INTERRUPTIONS)
def test_a_quit_while_the_models_download_is_resumed_by_the_next_start(how, road, standin, own_display, tmp_path):
    server, display = own_display
    engine, models = road["engine_package"], road["models_package"]
    # The models come slowly the first time, so that the quit meets them
    # half way, and at 1 MiB/s after it, so that the set-up shows.
    standin.set_file("downloads.json", {models: ["throttle:65536", "throttle:1048576"]})
    home = tmp_path / "user"
    app = signed_in_on(display, road, home, standin)
    part = app.engine_home / "downloads" / (models + ".part")
    wait_until("the models half way", lambda: installed_files(app) == [engine] and part.exists()
               and part.stat().st_size >= 64 * 1024, 120, detail=lambda: app.text()[:2000])
    interrupt(app, how, server)
    # What the quit left: the engine package alone, the models' part file.
    assert installed_files(app) == [engine]
    kept = part.stat().st_size
    assert 64 * 1024 <= kept < (Path(road["shelf"]) / models).stat().st_size
    assert not (app.engine_home / "hf-home").exists()

    again = start_again(road, home, standin)
    try:
        assert installed_files(again) == sorted([engine, models])
        assert (again.engine_home / "hf-home" / "hub").is_dir()
        assert not part.exists()
        ranges = [dict(r["headers"]).get("Range") for r in standin.requests("/files/" + models)]
        assert ranges == [None, f"bytes={kept}-"], ranges
        assert len(standin.requests("/files/" + engine)) == 1, "the engine package stays"

        song = make_song(tmp_path / "music" / "Tras el corte.mp3", seconds=4.0)
        request = {"input": str(song), "model": "htdemucs", "format": "wav", "device": "auto", "shifts": 1,
                   "profile": "fast"}
        again.clear_events("separation-progress")
        folder = Path(again.ok("start_separation", {"request": request}))
        final = again.wait_event("separation-progress", lambda e: e["stage"] in ("finished", "error"), 240)
        assert final["stage"] == "finished", final
        manifest = json.loads((folder / "manifest.json").read_text())
        assert manifest["profile"] == "fast" and sorted(manifest["stems"]) == sorted(FOUR_STEMS)
    finally:
        again.stop()


@pytest.mark.parametrize("how", INTERRUPTIONS)
def test_a_quit_in_the_middle_of_an_unpack_leaves_no_staging_folder_after_the_next_install(how, road, standin,
                                                                                          own_display, tmp_path):
    server, display = own_display
    home = tmp_path / "user"
    # The unpack waits before each file while this file exists: the quit's
    # clean-up, however long, cannot outlast it.
    hold = tmp_path / "hold-unpack"
    hold.touch()
    app = signed_in_on(display, road, home, standin, {"TRAKO_TEST_UNPACK_HOLD": str(hold)})
    wait_until("a staging folder", lambda: staging_folders(app.engine_home), 120,
               detail=lambda: app.text()[:2000])
    interrupt(app, how, server)
    assert staging_folders(app.engine_home), "the quit cut the unpack"
    hold.unlink()

    again = start_again(road, home, standin)
    try:
        assert installed_files(again) == sorted([road["engine_package"], road["models_package"]])
        assert (again.engine_home / "engine" / "bin" / "python3").is_file()
        assert [p.name for p in again.engine_home.glob(".unpack-*")] == []
        assert "staging folder(s) of interrupted installs" in again.log_text()
    finally:
        again.stop()
