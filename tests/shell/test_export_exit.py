# SPDX-License-Identifier: MIT
# Quitting the app while the page's export runs: SIGTERM and the tray's
# "Salir de TRAKO" stop the export's FFmpeg and leave neither the claimed
# name nor the export's hidden files in the job folder; after a SIGKILL the
# kernel ends FFmpeg with the app, and the next run clears what is left.
import json
import shutil
import signal

import pytest

from conftest import wait_for
from export_jobs import (export_entries, ffmpeg_writing_into, has_ended, long_mix_request,
                         stop_ffmpeg_writing_into, wait_for_export_in, write_long_job)
from test_tray import registered_item, tray, watcher  # noqa: F401 (a fixture)


@pytest.fixture
def long_job(tmp_path):
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        pytest.skip("ffmpeg is not installed")
    job = tmp_path / "jobs" / "larga"
    yield job, write_long_job(ffmpeg, job)
    stop_ffmpeg_writing_into(job)


def start_export(app, job, stems):
    """Starts the page's export_mix without waiting for its answer; returns
    once its FFmpeg writes the hidden file."""
    args = json.dumps({"request": long_mix_request(job, stems)})
    assert app.run("globalThis.__trako_export = globalThis.__TRAKO_KOVI_SHELL__.invoke('export_mix', %s)"
                   ".catch(e => e); return true" % args) is True
    return wait_for_export_in(job)


def assert_nothing_left(job):
    wait_for(lambda: not ffmpeg_writing_into(job), timeout=10, what="the export's FFmpeg to end")
    assert export_entries(job) == set()


def test_sigterm_during_an_export_stops_ffmpeg_and_leaves_nothing(start_app, long_job):
    job, stems = long_job
    app = start_app()
    assert len(start_export(app, job, stems)) == 3
    assert app.stop(signal.SIGTERM) == 0
    assert_nothing_left(job)


def test_the_trays_quit_during_an_export_stops_ffmpeg_and_leaves_nothing(watcher, start_app, long_job):  # noqa: F811
    job, stems = long_job
    app = start_app()
    item = registered_item(watcher)
    start_export(app, job, stems)
    tray("click", item, "Salir de TRAKO")
    assert app.process.wait(timeout=15) == 0
    assert_nothing_left(job)


def test_a_sigkill_during_an_export_ends_ffmpeg_and_the_next_run_clears_the_leftovers(start_app, long_job):
    job, stems = long_job
    app = start_app()
    left = start_export(app, job, stems)
    [ffmpeg] = ffmpeg_writing_into(job)
    assert app.stop(signal.SIGKILL) == -signal.SIGKILL
    # FFmpeg would otherwise write the 20-minute mix for nothing.
    wait_for(lambda: has_ended(ffmpeg), timeout=5, what="the export's FFmpeg to end with the app")
    assert export_entries(job) == left
    again = start_app(home=app.home)
    assert "ok" in again.invoke("open_job", {"dir": str(job)})
    assert export_entries(job) == set()
