# SPDX-License-Identifier: MIT
# Losing the display while the app works: each app runs on an X server of its
# own, which the test kills (as a crashed server, or a log-out that sends no
# signal, would end it) during a long export and during a real separation
# (the development engine's worker on tiny test weights, offline), in its
# model or in its FFmpeg that ignores SIGTERM. The app runs its exit
# clean-up before it ends: no FFmpeg or worker goes on, the export leaves
# nothing in the job folder, the separation's folder is gone and the job is
# recorded as cancelled, and the bridge file is gone.
import json

import pytest

from conftest import engine_env, ffmpeg_reading, make_live_playlist, make_song, start_job, wait_for, worker_of
from export_jobs import export_entries, ffmpeg_writing_into
from own_display import own_display  # noqa: F401 (a fixture)
from processes import alive, descendants, group_members
from test_export_exit import long_job, start_export  # noqa: F401 (a fixture)


def lose_the_display(app, server):
    """Kills the app's X server; returns the app's helpers as they were and its exit status."""
    helpers = descendants(app.pid)
    assert helpers, "the web view's helpers run"
    server.kill()
    server.wait(timeout=10)
    return helpers, app.process.wait(timeout=30)


def assert_cleaned_up(app, status, helpers):
    log = app.log_text()
    assert status == 1, log
    assert not (app.data_dir / "mcp-bridge.json").exists()
    wait_for(lambda: not [pid for pid in helpers if alive(pid)], timeout=10, what="the app's children to end")


def test_losing_the_display_during_an_export_stops_ffmpeg_and_leaves_nothing(start_app, own_display, long_job):  # noqa: F811
    server, display = own_display
    job, stems = long_job
    app = start_app(extra_env={"DISPLAY": display})
    assert len(start_export(app, job, stems)) == 3
    helpers, status = lose_the_display(app, server)
    assert_cleaned_up(app, status, helpers)
    assert not ffmpeg_writing_into(job)
    assert export_entries(job) == set()
    assert "the connection to the X server is lost" in app.log_text()


@pytest.mark.parametrize("song", ["tone", "live playlist"])
def test_losing_the_display_during_a_separation_stops_the_worker_and_its_children(song, start_app, own_display,
                                                                                 tiny_models, tmp_path):
    server, display = own_display
    home = tmp_path / "home"
    app = start_app(home=home, extra_env={"DISPLAY": display, **engine_env(tiny_models, home)})
    if song == "tone":
        folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
        worker = worker_of(app)
    else:
        # The worker's FFmpeg waits for the playlist and ignores SIGTERM.
        playlist = make_live_playlist(tmp_path / "music")
        folder = start_job(app, playlist, "decode")
        worker = worker_of(app)
        assert ffmpeg_reading(app, playlist) in descendants(worker)
    # The worker runs in a process group of its own, with what it started.
    tree = [worker, *descendants(worker)]
    assert set(tree) <= set(group_members(worker))
    helpers, status = lose_the_display(app, server)
    assert_cleaned_up(app, status, helpers)
    assert not [pid for pid in tree if alive(pid)]
    assert group_members(worker) == []
    assert not folder.exists(), sorted(p.name for p in folder.iterdir())
    recent = json.loads((app.data_dir / "account.json").read_text())["recent_jobs"][-1]
    assert recent["error_code"] == "cancelled", recent
    assert "the connection to the X server is lost" in app.log_text()
