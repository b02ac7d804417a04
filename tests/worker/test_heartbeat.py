# SPDX-License-Identifier: MIT
"""live_progress: the heartbeat thread around a blocking call."""
import contextlib
import io
import json
import re
import threading
import time

import pytest


def heartbeat_threads():
    return [t for t in threading.enumerate() if t.name == "live-progress"]


def run_block(unmixer, body, *args, **kwargs):
    out = io.StringIO()
    seen = {}
    with contextlib.redirect_stdout(out):
        try:
            with unmixer.live_progress(*args, **kwargs):
                seen["threads"] = heartbeat_threads()
                body()
        finally:
            seen["after"] = heartbeat_threads()
    return [json.loads(line) for line in out.getvalue().splitlines()], seen


def test_heartbeats_carry_elapsed_time_from_a_daemon_thread(unmixer):
    events, seen = run_block(unmixer, lambda: time.sleep(0.65), 30, 75, "Separando voces", interval=0.1)
    assert events[0] == {"stage": "separate", "pct": 30, "message": "Separando voces"}
    beats = events[1:]
    assert len(beats) >= 3
    for beat in beats:
        assert list(beat) == ["stage", "pct", "message", "elapsed_s"]
        assert beat["stage"] == "separate"
        assert isinstance(beat["elapsed_s"], int)
        assert re.fullmatch(r"Separando voces \u00b7 0:0[0-9]", beat["message"])
        assert 30 <= beat["pct"] < 75
    assert [b["pct"] for b in beats] == sorted(b["pct"] for b in beats)
    assert len(seen["threads"]) == 1 and seen["threads"][0].daemon
    assert seen["after"] == []


def test_fast_block_emits_only_the_entry_event(unmixer):
    events, seen = run_block(unmixer, lambda: None, start=10, end=20, message="Cargando")
    assert events == [{"stage": "separate", "pct": 10, "message": "Cargando"}]
    assert seen["after"] == []


def test_short_time_constant_rises_but_never_reaches_the_end(unmixer):
    events, _ = run_block(unmixer, lambda: time.sleep(0.5), 30, 40, "x", interval=0.05, tau=0.05)
    assert max(e["pct"] for e in events) == 38  # end - 2 once the curve is flat, never end


def test_empty_range_stays_at_start(unmixer):
    events, _ = run_block(unmixer, lambda: time.sleep(0.3), 50, 50, "x", interval=0.05, tau=0.01)
    assert {e["pct"] for e in events} == {50}
    assert len(events) > 1


def test_body_exception_propagates_after_the_thread_ends(unmixer):
    def boom():
        time.sleep(0.15)
        raise KeyError("model")

    with pytest.raises(KeyError):
        run_block(unmixer, boom, 30, 75, "x", interval=0.05)
    assert heartbeat_threads() == []


def test_interval_and_tau_are_keyword_only(unmixer):
    with pytest.raises(TypeError):
        unmixer.live_progress(1, 2, "x", 0.5)
