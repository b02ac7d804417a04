# SPDX-License-Identifier: MIT
"""Stem export and the full mix: WAV, MP3 (320k) or FLAC, tagged with tempo and key."""
import contextlib
import io
import json
import os
import sys
import types

import pytest

from audio_fixtures import fake_ffmpeg, fake_ffmpeg_calls, noise_wav, probe, sine_wav, use_ffmpeg

SHORT_KEYS = {"A minor": "Am", "F# major": "F#", "C major": "C"}


@pytest.fixture(autouse=True)
def real_ffmpeg(monkeypatch):
    monkeypatch.delenv("TRAKO_FFMPEG", raising=False)


@pytest.fixture
def analysis(unmixer, monkeypatch):
    """Sets the job's tempo and key result, with a stand-in analysis component for short keys."""
    module = types.ModuleType("analysis")
    module.key_short = lambda key: SHORT_KEYS.get(key, "?")
    monkeypatch.setitem(sys.modules, "analysis", module)

    def set_result(result):
        monkeypatch.setitem(unmixer._JOB, "analysis", result)

    return set_result


def capture_events(call):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = call()
    return result, [json.loads(line) for line in out.getvalue().splitlines()]


# --- stem order ---------------------------------------------------------------------------


@pytest.mark.parametrize("model, available, expected", [
    ("htdemucs", ["other", "vocals", "bass", "drums"], ["vocals", "drums", "bass", "other"]),
    ("htdemucs", ["other", "guitar", "vocals", "drums"], ["vocals", "drums", "other", "guitar"]),
    ("kit_dj", ["snare", "zeta", "kick", "alpha", "vocals"], ["vocals", "kick", "snare", "alpha", "zeta"]),
    ("unknown", ["vocals", "Zed", "bass", "_x"], ["Zed", "_x", "bass", "vocals"]),  # code point order
    ("sing", [], []),
])
def test_ordered_stem_names(unmixer, model, available, expected):
    assert unmixer.ordered_stem_names(model, dict.fromkeys(available, "/some/path")) == expected


# --- tags -------------------------------------------------------------------------------------


@pytest.mark.parametrize("result, fmt, expected", [
    ({"bpm": 127.5, "key": "A minor"}, "mp3", ["-metadata", "TBPM=128", "-metadata", "TKEY=Am"]),
    ({"bpm": 126.5, "key": "A minor"}, "flac", ["-metadata", "BPM=126", "-metadata", "INITIALKEY=Am"]),
    ({"bpm": 99.4}, "mp3", ["-metadata", "TBPM=99"]),
    ({"bpm": "120.0"}, "flac", ["-metadata", "BPM=120"]),
    ({"bpm": 0, "key": "F# major"}, "mp3", ["-metadata", "TKEY=F#"]),
    ({"bpm": None, "key": ""}, "mp3", []),
    ({"key": "C major", "confidence": 0.2}, "flac", ["-metadata", "INITIALKEY=C"]),
    ({"bpm": 128.0, "key": "A minor"}, "wav", []),
    ({"bpm": 128.0, "key": "A minor"}, "ogg", []),
    ({}, "mp3", []),
    (None, "flac", []),
])
def test_analysis_tag_args(unmixer, analysis, result, fmt, expected):
    analysis(result)
    assert unmixer.analysis_tag_args(fmt) == expected


def test_a_bpm_that_is_not_a_number_fails_the_export(unmixer, analysis, tmp_path):
    analysis({"bpm": "fast"})
    with pytest.raises(ValueError):
        unmixer.analysis_tag_args("mp3")


# --- exporting one stem ------------------------------------------------------------------------


def test_mp3_stem_is_320k_with_tempo_and_key(unmixer, analysis, tmp_path):
    analysis({"bpm": 127.5, "key": "A minor"})
    src = sine_wav(tmp_path / "vocals.wav", seconds=1.0)
    out = unmixer.export_stem(src, tmp_path / "job" / "stems" / "vocals", "mp3")
    assert out == tmp_path / "job" / "stems" / "vocals.mp3"
    info = probe(out)
    assert (info["audio"]["codec_name"], info["audio"]["bit_rate"]) == ("mp3", "320000")
    assert (info["tags"]["TBPM"], info["tags"]["TKEY"]) == ("128", "Am")


@pytest.mark.parametrize("premium, sample_fmt", [(False, "s16"), (True, "s32")])
def test_flac_stem_carries_the_flac_tag_names(unmixer, analysis, tmp_path, premium, sample_fmt):
    analysis({"bpm": 92.2, "key": "F# major"})
    src = noise_wav(tmp_path / "drums.wav", seconds=0.5)
    out = unmixer.export_stem(src, tmp_path / "stems" / "drums", "flac", premium=premium)
    info = probe(out)
    assert out.suffix == ".flac"
    assert (info["audio"]["codec_name"], info["audio"]["sample_fmt"]) == ("flac", sample_fmt)
    assert (info["tags"]["BPM"], info["tags"]["INITIALKEY"]) == ("92", "F#")
    assert "TBPM" not in info["tags"]


@pytest.mark.parametrize("fmt", ["mp3", "flac"])
def test_without_analysis_nothing_is_tagged(unmixer, analysis, tmp_path, fmt):
    analysis(None)
    out = unmixer.export_stem(sine_wav(tmp_path / "bass.wav", seconds=0.5), tmp_path / "bass", fmt)
    assert not {"TBPM", "TKEY", "BPM", "INITIALKEY"} & set(probe(out)["tags"])


@pytest.mark.parametrize("codec", ["pcm_s16le", "pcm_f32le"])
def test_wav_stem_is_a_byte_identical_copy(unmixer, analysis, tmp_path, codec):
    analysis({"bpm": 128.0, "key": "A minor"})
    src = noise_wav(tmp_path / "other.wav", seconds=0.5, codec=codec)
    os.chmod(src, 0o640)
    os.utime(src, (1_000_000_000, 1_000_000_000))
    out = unmixer.export_stem(src, tmp_path / "stems" / "other", "wav")
    assert out == tmp_path / "stems" / "other.wav"
    assert out.read_bytes() == src.read_bytes()
    # A new file of the job, with the mode every file of the job gets (the umask's).
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask


def test_premium_wav_stem_is_24_bit(unmixer, analysis, tmp_path):
    analysis({"bpm": 128.0, "key": "A minor"})
    src = noise_wav(tmp_path / "premium-vocals.wav", seconds=0.5, codec="pcm_f32le")
    out = unmixer.export_stem(src, tmp_path / "stems" / "vocals", "wav", premium=True)
    info = probe(out)
    assert info["audio"]["codec_name"] == "pcm_s24le"
    assert not {"BPM", "TBPM", "INITIALKEY", "TKEY"} & set(info["tags"])


# A stem is made new: a file under its name (its own source here, a file of
# the user's, a link) stays as it was, and the stem takes the next free name.
@pytest.mark.parametrize("taken", ["its_source", "a_link"])
def test_a_taken_name_is_left_alone_and_the_stem_takes_the_next(unmixer, tmp_path, taken):
    src = noise_wav(tmp_path / "stems" / "vocals.wav", seconds=0.5)
    users = tmp_path / "mi-set.txt"
    users.write_text("mine")
    if taken == "a_link":
        src = noise_wav(tmp_path / "raw.wav", seconds=0.5)
        (tmp_path / "stems" / "vocals.wav").unlink()
        (tmp_path / "stems" / "vocals.wav").symlink_to(users)
    before = src.read_bytes(), src.stat().st_mtime_ns
    out = unmixer.export_stem(src, tmp_path / "stems" / "vocals", "wav")
    assert out == tmp_path / "stems" / "vocals-2.wav"
    assert out.read_bytes() == before[0]
    assert (src.read_bytes(), src.stat().st_mtime_ns) == before
    assert users.read_text() == "mine"


def test_format_letter_case_does_not_matter(unmixer, analysis, tmp_path):
    analysis({"bpm": 100})
    out = unmixer.export_stem(sine_wav(tmp_path / "v.wav", seconds=0.5), tmp_path / "v.final", "MP3")
    assert out == tmp_path / "v.mp3"  # the last suffix is replaced
    assert probe(out)["tags"]["TBPM"] == "100"


def test_unsupported_format_fails_before_anything_is_made(unmixer, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Unsupported export format: ogg$"):
        unmixer.export_stem(tmp_path / "v.wav", tmp_path / "stems" / "vocals", "OGG")
    assert not (tmp_path / "stems").exists()


@pytest.mark.parametrize("fmt, premium, tail", [
    ("mp3", False, ["-codec:a", "libmp3lame", "-b:a", "320k", "-metadata", "TBPM=128", "-metadata", "TKEY=Am"]),
    ("mp3", True, ["-codec:a", "libmp3lame", "-b:a", "320k", "-metadata", "TBPM=128", "-metadata", "TKEY=Am"]),
    ("flac", False, ["-codec:a", "flac", "-metadata", "BPM=128", "-metadata", "INITIALKEY=Am"]),
    ("flac", True, ["-codec:a", "flac", "-sample_fmt", "s32", "-metadata", "BPM=128", "-metadata",
                    "INITIALKEY=Am"]),
    ("wav", True, ["-codec:a", "pcm_s24le", "-rf64", "auto"]),
])
def test_export_command_lines(unmixer, analysis, tmp_path, monkeypatch, fmt, premium, tail):
    analysis({"bpm": 128.0, "key": "A minor"})
    exe = fake_ffmpeg(tmp_path / "bin")
    use_ffmpeg(monkeypatch, exe)
    out = unmixer.export_stem(tmp_path / "in.wav", tmp_path / "stems" / "bass", fmt, premium=premium)
    assert out == tmp_path / "stems" / f"bass.{fmt}"
    (call,) = fake_ffmpeg_calls(exe)
    # FFmpeg writes the file made for it, through its descriptor, in the format named.
    *args, muxer, written = call["argv"][5:]
    assert args == ["-protocol_whitelist", "file,pipe", "-i", str(tmp_path / "in.wav"), *tail, "-f"]
    assert muxer == fmt and written.startswith(f"/proc/{os.getpid()}/fd/")


def test_premium_is_keyword_only(unmixer, tmp_path):
    with pytest.raises(TypeError):
        unmixer.export_stem(tmp_path / "a.wav", tmp_path / "b", "wav", True)


def test_ffmpeg_failure_reaches_the_caller_and_earlier_stems_stay(unmixer, analysis, tmp_path, monkeypatch):
    analysis(None)
    first = unmixer.export_stem(sine_wav(tmp_path / "a.wav", seconds=0.5), tmp_path / "stems" / "a", "wav")
    use_ffmpeg(monkeypatch, fake_ffmpeg(tmp_path / "bin", stderr="Disk full\n", status=1))
    with pytest.raises(RuntimeError, match=r"^Disk full$"):
        unmixer.export_stem(tmp_path / "a.wav", tmp_path / "stems" / "b", "mp3")
    assert first.exists()


# --- the full mix ----------------------------------------------------------------------------------


@pytest.mark.parametrize("input_name, fmt, expected_name", [
    ("My.Song.mp4", "flac", "My.Song-original.flac"),
    ("track.MP3", "MP3", "track-original.mp3"),
    ("Canci\u00f3n", "wav", "Canci\u00f3n-original.wav"),
])
def test_full_mix_is_named_after_the_input(unmixer, analysis, tmp_path, input_name, fmt, expected_name):
    analysis({"bpm": 128.0, "key": "A minor"})
    wav = sine_wav(tmp_path / "work" / "input.wav", seconds=0.5)
    job = tmp_path / "job"
    out, events = capture_events(lambda: unmixer.export_original_mix(wav, job, tmp_path / input_name, fmt))
    assert events == [{"stage": "write", "pct": 12, "message": "Escribiendo mezcla original completa"}]
    assert out == job / expected_name
    assert [p.name for p in job.iterdir()] == [expected_name]
    if fmt.lower() == "wav":
        assert out.read_bytes() == wav.read_bytes()
    else:
        tags = probe(out)["tags"]
        assert tags.get("BPM", tags.get("TBPM")) == "128"
