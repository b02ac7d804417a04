# SPDX-License-Identifier: MIT
# Losing the display while the app works: each app runs on an X server of its
# own, which the test kills (as a crashed server, or a log-out that sends no
# signal, would end it) during a long export and during a separation. The
# app runs its exit clean-up before it ends: no FFmpeg or worker goes on,
# the export leaves nothing in the job folder, and the bridge file is gone.
import os
import subprocess

import pytest

from conftest import need, wait_for
from export_jobs import export_entries, ffmpeg_writing_into
from processes import alive, descendants
from standin_worker import StandinEngine
from test_export_exit import long_job, start_export  # noqa: F401 (a fixture)


@pytest.fixture
def own_display():
    """An X server for one app; the test kills it, else the teardown does."""
    need("Xvfb")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    assert number.isdigit(), "Xvfb did not start"
    yield server, f":{number}"
    if server.poll() is None:
        server.kill()
        server.wait(timeout=10)


@pytest.fixture
def engine(tmp_path):
    e = StandinEngine(tmp_path / "engine")
    yield e
    e.kill_left()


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


def test_losing_the_display_during_a_separation_stops_the_worker_and_its_child(start_app, own_display, engine):
    server, display = own_display
    app = start_app(extra_env={"DISPLAY": display, **engine.env()})
    assert "ok" in app.invoke("start_separation", {"request": engine.request()})
    wait_for(lambda: len(engine.running()) == 2, timeout=10, what="the worker and its child")
    helpers, status = lose_the_display(app, server)
    assert_cleaned_up(app, status, helpers)
    assert engine.running() == []
    assert "the connection to the X server is lost" in app.log_text()
