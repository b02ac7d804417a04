# SPDX-License-Identifier: MIT
"""The progress protocol: one ASCII JSON object per line, keys in order, whole lines only."""
import contextlib
import io
import json
import subprocess
import sys

import pytest

from conftest import WORKER_DIR, worker_env

PAYLOADS = [
    {"stage": "done", "pct": 100, "message": "Separación completada"},
    {"stage": "separate", "pct": 31, "message": "Separando \u00b7 1:05", "elapsed_s": 65},
    {"pct": 5, "stage": "init"},  # insertion order travels unchanged
    {"stage": "error", "pct": 0, "error": "line one\nline \"two\"\t\\ end"},
    {"stage": "x", "pct": 1, "nested": {"list": [1, 2.5, None, True, False, [], {}], "tuple": (1, "a")}},
    {"stage": "x", "pct": 1, "emoji": "\U0001f600", "ctl": "\x00\x1f\x7f", "big": 10 ** 30,
     "floats": [0.1, 1e16, 1.0, -0.0, 1e-7]},
    {"stage": "x", "pct": 1, 3: "int key", 1.5: "float key", True: "bool key", None: "none key"},
]


def emitted(unmixer, payload):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        unmixer.emit(payload)
    return out.getvalue()


@pytest.mark.parametrize("payload", PAYLOADS)
def test_line_is_the_standard_ascii_json_text(unmixer, payload):
    line = emitted(unmixer, payload)
    assert line == json.dumps(payload, ensure_ascii=True) + "\n"
    assert line.isascii() and line.count("\n") == 1


def test_done_message_travels_as_escape(unmixer):
    assert emitted(unmixer, {"stage": "done", "pct": 100, "message": "Separación completada"}) == \
        '{"stage": "done", "pct": 100, "message": "Separaci\\u00f3n completada"}\n'


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_number_that_is_not_finite_is_written_as_null(unmixer, value):
    line = emitted(unmixer, {"stage": "analyze", "pct": 9, "bpm": value, "list": [value]})
    assert line == '{"stage": "analyze", "pct": 9, "bpm": null, "list": [null]}\n'
    json.loads(line)


@pytest.mark.parametrize("payload, error", [
    ({"stage": "x", "pct": 1, "path": WORKER_DIR}, TypeError),
    ({"stage": "x", "pct": 1, "set": {1}}, TypeError),
    ({("a",): 1}, TypeError),
])
def test_unserialisable_payload_raises_and_writes_nothing(unmixer, payload, error):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(error):
        unmixer.emit(payload)
    assert out.getvalue() == ""


def test_circular_payload_raises(unmixer):
    payload = {"stage": "x"}
    payload["self"] = payload
    with pytest.raises(ValueError):
        emitted(unmixer, payload)


def test_closed_stream_error_propagates_and_releases_the_lock(unmixer):
    out = io.StringIO()
    out.close()
    with contextlib.redirect_stdout(out), pytest.raises(ValueError):
        unmixer.emit({"stage": "x", "pct": 1})
    assert not unmixer._EMIT_LOCK.locked()


@pytest.mark.parametrize("message, code", [("", 1), ("boom", 1), ("otra vez", 3)])
def test_fail_emits_the_error_event_and_returns_the_code(unmixer, message, code):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = unmixer.fail(message) if code == 1 else unmixer.fail(message, code)
    assert result == code
    assert out.getvalue() == json.dumps({"stage": "error", "pct": 0, "error": message}) + "\n"


def test_concurrent_emitters_write_whole_lines():
    # Large lines through a real pipe: without the lock, partial writes of one
    # thread would land inside another thread's line.
    script = f"""
import sys, threading
sys.path.insert(0, {str(WORKER_DIR)!r})
import unmixer
def run(n):
    for i in range(40):
        unmixer.emit({{"stage": "separate", "pct": n, "message": str(n) * 70000}})
threads = [threading.Thread(target=run, args=(n,)) for n in range(1, 7)]
for t in threads: t.start()
for t in threads: t.join()
"""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, env=worker_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode("ascii").split("\n")
    assert lines[-1] == ""
    events = [json.loads(line) for line in lines[:-1]]
    assert len(events) == 240
    for event in events:
        assert event["message"] == str(event["pct"]) * 70000
