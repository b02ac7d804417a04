# SPDX-License-Identifier: MIT
"""The worker's events that the page's browser suite replays (frontend/e2e/
fixtures/worker-events.json) are the worker's own: a run of each profile on the
tiny models gives the same events in the same order, heartbeats aside.

With TRAKO_RECORD_PAGE_EVENTS=1 the test writes the file from its runs instead."""
import json
import os
from pathlib import Path

import pytest

from audio_fixtures import ffmpeg

EVENTS_FILE = Path(__file__).resolve().parents[2] / "frontend" / "e2e" / "fixtures" / "worker-events.json"
PROFILES = ["quality", "kit_dj", "sing"]  # a standard job, Ziz UZ and sing-along


@pytest.fixture(scope="module")
def song(tmp_path_factory):
    """Two seconds: shorter than one chunk of the tiny Demucs models, so each
    pass reports once and the run's percentages do not depend on its random
    shifts."""
    path = tmp_path_factory.mktemp("in") / "song.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=220:duration=2", "-f", "lavfi", "-i", "anoisesrc=d=2:a=0.2:seed=5",
           "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, path)
    return path


def page_event(event):
    """What the page needs of an event: its stage, percentage and message (and
    a heartbeat's elapsed seconds); results and paths stay out."""
    return {key: event[key] for key in ("stage", "pct", "message", "elapsed_s") if key in event}


def events_text(recorded):
    """The file's text: one event a line."""
    profiles = []
    for profile, events in recorded.items():
        lines = ",\n".join("    " + json.dumps(e, ensure_ascii=False) for e in events)
        profiles.append(f"  {json.dumps(profile)}: [\n{lines}\n  ]")
    return "{\n" + ",\n".join(profiles) + "\n}\n"


def plan(events):
    """The events but the heartbeats, whose number depends on timing."""
    return [e for e in events if "elapsed_s" not in e]


@pytest.mark.parametrize("profile", PROFILES)
def test_recorded_events_are_the_workers(run_worker, demucs_models, separator_models, song, tmp_path, profile):
    run = run_worker("--input", song, "--out", tmp_path / "job", "--profile", profile,
                     env={"TRAKO_MODELS_DIR": str(separator_models), "OMP_NUM_THREADS": "2"})
    assert run.status == 0, run.stderr
    events = [page_event(e) for e in run.events]
    if os.environ.get("TRAKO_RECORD_PAGE_EVENTS") == "1":
        recorded = json.loads(EVENTS_FILE.read_text()) if EVENTS_FILE.exists() else {}
        recorded[profile] = events
        EVENTS_FILE.parent.mkdir(parents=True, exist_ok=True)
        EVENTS_FILE.write_text(events_text({p: recorded[p] for p in PROFILES if p in recorded}))
    recorded = json.loads(EVENTS_FILE.read_text())[profile]
    assert plan(recorded) == plan(events)
