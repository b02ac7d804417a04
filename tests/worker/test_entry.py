# SPDX-License-Identifier: MIT
"""The worker's command line and entry, through the real launcher where it shows from outside."""
import contextlib
import io
import json
import re
from pathlib import Path

import pytest

# --- through the launcher -----------------------------------------------------


def test_no_arguments_is_a_usage_error(run_worker):
    run = run_worker()
    assert run.status == 2
    assert run.stdout == ""
    assert "--input and --out are required unless --preflight is set" in run.stderr
    assert run.stderr.startswith("usage: separate.py")


@pytest.mark.parametrize("args, text", [
    (["--profile", "bogus"], "invalid choice: 'bogus'"),
    (["--model", "nope"], "invalid choice: 'nope'"),
    (["--format", "ogg"], "invalid choice: 'ogg'"),
    (["--shifts", "two"], "invalid int value: 'two'"),
    (["--frobnicate"], "unrecognized arguments: --frobnicate"),
])
def test_bad_options_are_usage_errors(run_worker, tmp_path, args, text):
    run = run_worker("--input", tmp_path / "a.mp3", "--out", tmp_path / "job", *args)
    assert (run.status, run.stdout) == (2, "")
    assert text in run.stderr


def test_help_lists_the_options(run_worker):
    run = run_worker("--help")
    assert run.status == 0
    assert "TRAKO KOVI offline separation worker" in run.stdout
    assert "Demucs random shifts override" in run.stdout


@pytest.mark.parametrize("make_input", ["missing", "folder"])
def test_missing_input_is_one_error_line_and_no_job_folder(run_worker, tmp_path, make_input):
    (tmp_path / "songs").mkdir()
    if make_input == "folder":
        (tmp_path / "songs" / "song.mp3").mkdir()
    run = run_worker("--input", "songs/song.mp3", "--out", "job", cwd=tmp_path)
    assert run.status == 1
    assert run.lines == ['{"stage": "error", "pct": 0, "error": "Input file not found: songs/song.mp3"}']
    assert not (tmp_path / "job").exists()


# Inputs the job cannot use end with one error event that says why: a stem of
# an earlier job that the job would overwrite (FFmpeg writes with -y), a name
# whose suffix is not UTF-8, an audio track without samples.
@pytest.mark.parametrize("case", ["own_output", "suffix_not_utf8", "no_samples"])
def test_unusable_input_is_one_clear_error_event(run_worker, tmp_path, case):
    import os
    import wave

    from audio_fixtures import ffmpeg

    job = tmp_path / "job"
    extra = []
    if case == "own_output":
        song = job / "stems" / "vocals.mp3"
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", 2, song)
        extra = ["--format", "mp3"]
        expected = (f"The job would overwrite its own input file {song}: choose another output folder",
                    ["init", "error"])
    elif case == "suffix_not_utf8":
        song = tmp_path / os.fsdecode(b"clip.mp\xff")
        song.write_bytes(b"x")
        expected = ("Unsupported input type: .mp\ufffd", ["init", "error"])
    else:
        song = tmp_path / "silence.wav"
        with wave.open(str(song), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
        expected = ("The input file holds no audio samples", ["init", "decode", "error"])
    content = song.read_bytes()
    run = run_worker("--input", song, "--out", job, "--profile", "fast", *extra)
    assert run.status == 1
    assert (run.events[-1]["error"], [e["stage"] for e in run.events]) == expected
    assert song.read_bytes() == content
    assert not [p for p in job.iterdir() if p.name.startswith("trako-kovi-") or p.name.endswith("-original.wav")]


# --- in-process: what main hands to the rest of the worker ----------------------


@pytest.fixture
def recorded(unmixer, monkeypatch):
    calls = {}

    def detect_device(requested):
        calls["requested"] = requested
        return "cpu"

    def separate(**kwargs):
        calls["separate"] = kwargs
        return {}

    def preflight(device):
        calls["preflight"] = device
        return 0

    monkeypatch.setattr(unmixer, "detect_device", detect_device, raising=False)
    monkeypatch.setattr(unmixer, "separate", separate, raising=False)
    monkeypatch.setattr(unmixer, "preflight", preflight, raising=False)
    return calls


@pytest.fixture
def song(tmp_path):
    path = tmp_path / "song.mp3"
    path.write_bytes(b"not audio")
    return path


@pytest.mark.parametrize("args, expected", [
    ([], dict(model="htdemucs", shifts=1, engine="demucs", demucs_model="htdemucs_ft", profile=None)),
    (["--profile", "max", "--model", "htdemucs"],
     dict(model="htdemucs", shifts=10, engine="demucs", demucs_model="htdemucs_ft", profile="max")),
    (["--profile", "kit_dj", "--shifts", "5"],
     dict(model="kit_dj", shifts=5, engine="kit_dj", demucs_model="htdemucs_ft", profile="kit_dj")),
    (["--profile", "six_premium"],
     dict(model="hybrid_roformer_6s", shifts=2, engine="hybrid6", demucs_model="htdemucs_6s",
          profile="six_premium")),
    (["--profile", "roformer", "--engine", "onnx"],
     dict(model="bs_roformer", shifts=1, engine="roformer", demucs_model="htdemucs_ft", profile="roformer",
          inference_engine="onnx")),
    (["--shifts", "0"], dict(shifts=1)),
    (["--shifts", "-3"], dict(shifts=1)),
    (["--profile=sing", "--form", "flac", "--format", "mp3"], dict(engine="sing", export_format="mp3")),
])
def test_job_settings_come_from_the_profile(unmixer, recorded, song, tmp_path, args, expected):
    status = unmixer.main(["--input", str(song), "--out", str(tmp_path / "job"), *args])
    assert status == 0
    call = recorded["separate"]
    assert list(call) == ["input_path", "out_dir", "model", "device", "export_format", "shifts", "engine",
                          "demucs_model", "profile", "inference_engine"]
    for key, value in expected.items():
        assert call[key] == value, key
    assert recorded["requested"] == "auto" and call["device"] == "cpu"


def test_relative_paths_reach_the_job_absolute(unmixer, recorded, song, monkeypatch):
    monkeypatch.chdir(song.parent)
    assert unmixer.main(["--input", "song.mp3", "--out", "job", "--device", "cpu"]) == 0
    call = recorded["separate"]
    assert call["input_path"] == song.resolve() and call["input_path"].is_absolute()
    assert call["out_dir"] == song.parent.resolve() / "job"
    assert recorded["requested"] == "cpu"


def test_parsed_record_keeps_an_absent_profile_and_shift_overrides(unmixer):
    args = unmixer.parse_args(["--input", "a", "--out", "b", "--shifts", "-2"])
    assert (args.profile, args.shifts, args.engine, args.model) == (None, -2, "demucs", "htdemucs")
    assert args.input == Path("a") and args.inference_engine == "auto" and args.preflight is False


def test_preflight_ignores_the_input(unmixer, recorded):
    assert unmixer.main(["--preflight", "--input", "/does/not/exist"]) == 0
    assert recorded == {"preflight": "auto"}


def capture_main(unmixer, argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = unmixer.main(argv)
    return status, [json.loads(line) for line in out.getvalue().splitlines()]


def test_deep_failure_is_one_error_event_with_a_short_trace(unmixer, recorded, song, tmp_path, monkeypatch):
    def dive(depth):
        if depth == 0:
            raise RuntimeError("FFmpeg failed: broken")
        dive(depth - 1)

    monkeypatch.setattr(unmixer, "separate", lambda **kwargs: dive(20))
    status, events = capture_main(unmixer, ["--input", str(song), "--out", str(tmp_path / "job")])
    assert status == 1
    assert len(events) == 1
    event = events[0]
    assert list(event) == ["stage", "pct", "error", "trace"]
    assert event["stage"] == "error" and event["pct"] == 0 and event["error"] == "FFmpeg failed: broken"
    assert event["trace"].startswith("Traceback (most recent call last):")
    # 8 outermost entries; the standard format folds a run of identical ones.
    folded = sum(int(n) for n in re.findall(r"\[Previous line repeated (\d+) more times\]", event["trace"]))
    assert event["trace"].count('  File "') + folded == 8
    assert "in <lambda>" in event["trace"].splitlines()[1]
    assert event["trace"].endswith("RuntimeError: FFmpeg failed: broken\n")


def _raise_from(inner):
    try:
        raise inner
    except OSError as cause:
        raise RuntimeError("stage failed") from cause


@pytest.mark.parametrize("failure, code, path", [
    # A write the folder refused: the errno's name, and the file when known.
    (lambda job: OSError(28, "No space left on device"), "ENOSPC", None),
    (lambda job: OSError(30, "Read-only file system", str(job / "stems" / "drums.wav")), "EROFS",
     "{job}/stems/drums.wav"),
    (lambda job: PermissionError(13, "Permission denied", b"relative.wav"), "EACCES", "{cwd}/relative.wav"),
    # One that an exception further up came from.
    (lambda job: _raise_from(OSError(122, "Disk quota exceeded")), "EDQUOT", None),
    # FFmpeg's text of a full disk, which keeps no errno.
    (lambda job: RuntimeError("av_interleaved_write_frame(): No space left on device"), "ENOSPC", None),
    # A drive that went away (a USB stick pulled out) or stopped answering.
    (lambda job: OSError(107, "Transport endpoint is not connected", str(job / "stems" / "vocals.wav")),
     "ENOTCONN", "{job}/stems/vocals.wav"),
    (lambda job: OSError(5, "Input/output error"), "EIO", None),
    # Anything else carries neither.
    (lambda job: OSError(22, "Invalid argument"), None, None),
    (lambda job: FileNotFoundError(2, "No such file or directory", "/models/x.th"), None, None),
    (lambda job: RuntimeError("Permission denied"), None, None),
])
def test_a_write_the_folder_refused_is_named_in_the_error_event(unmixer, recorded, song, tmp_path, monkeypatch,
                                                                failure, code, path):
    job = tmp_path / "job"

    def fail(**kwargs):
        made = failure(job)
        if made is not None:
            raise made

    monkeypatch.setattr(unmixer, "separate", fail)
    monkeypatch.chdir(tmp_path)
    status, events = capture_main(unmixer, ["--input", str(song), "--out", str(job)])
    assert status == 1 and len(events) == 1
    event = events[0]
    assert event.get("code") == code
    assert event.get("path") == (path.format(job=job, cwd=tmp_path) if path else None)
    expected = ["stage", "pct", "error"] + (["code"] if code else []) + (["path"] if path else []) + ["trace"]
    assert list(event) == expected


def test_device_refusal_is_an_error_event(unmixer, recorded, song, tmp_path, monkeypatch):
    def refuse(requested):
        raise RuntimeError("CUDA no disponible")

    monkeypatch.setattr(unmixer, "detect_device", refuse)
    status, events = capture_main(unmixer, ["--input", str(song), "--out", str(tmp_path / "j"), "--device", "cuda"])
    assert status == 1 and events[0]["error"] == "CUDA no disponible" and "trace" in events[0]
    assert "separate" not in recorded


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exit_requests_pass_through_without_an_event(unmixer, recorded, song, tmp_path,
                                                                     monkeypatch, exc):
    def stop(**kwargs):
        raise exc()

    monkeypatch.setattr(unmixer, "separate", stop)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(exc):
        unmixer.main(["--input", str(song), "--out", str(tmp_path / "job")])
    assert out.getvalue() == ""
