# SPDX-License-Identifier: MIT
"""FFmpeg as a child process: which FFmpeg runs, local inputs only, failure texts,
and extraction of any audio or video input into a 44.1 kHz stereo WAV."""
import http.server
import subprocess
import sys
import threading

import pytest

from audio_fixtures import (fake_ffmpeg, fake_ffmpeg_calls, noise_wav, probe, sine_wav, use_ffmpeg,
                            video_file)
from conftest import WORKER_DIR, worker_env

QUIET = ["-y", "-hide_banner", "-loglevel", "error"]
LOCAL = ["-protocol_whitelist", "file,pipe"]


@pytest.fixture
def no_env_ffmpeg(monkeypatch):
    monkeypatch.delenv("TRAKO_FFMPEG", raising=False)


# --- which FFmpeg --------------------------------------------------------------


@pytest.mark.parametrize("setting", ["relative", "folder", "missing", "blank", "unset"])
def test_unusable_variable_falls_back_to_the_search_path(unmixer, tmp_path, monkeypatch, setting):
    on_path = fake_ffmpeg(tmp_path / "bin")
    (tmp_path / "a-folder").mkdir()
    values = {"relative": "bin/ffmpeg", "folder": str(tmp_path / "a-folder"),
              "missing": str(tmp_path / "nope" / "ffmpeg"), "blank": "   "}
    monkeypatch.chdir(tmp_path)  # the relative value would name a real file from here
    monkeypatch.setenv("PATH", str(on_path.parent))
    if setting == "unset":
        monkeypatch.delenv("TRAKO_FFMPEG", raising=False)
    else:
        monkeypatch.setenv("TRAKO_FFMPEG", values[setting])
    assert unmixer.ffmpeg_path() == str(on_path)


def test_variable_naming_a_file_wins_without_its_blanks(unmixer, tmp_path, monkeypatch):
    chosen = fake_ffmpeg(tmp_path / "chosen")
    monkeypatch.setenv("PATH", str(fake_ffmpeg(tmp_path / "bin").parent))
    monkeypatch.setenv("TRAKO_FFMPEG", f"  {chosen}\t\n")
    assert unmixer.ffmpeg_path() == str(chosen)
    unmixer.run_ffmpeg(["-i", "x.wav", "y.wav"])
    assert len(fake_ffmpeg_calls(chosen)) == 1


def test_no_ffmpeg_anywhere_fails_before_starting_anything(unmixer, tmp_path, monkeypatch):
    monkeypatch.setenv("TRAKO_FFMPEG", "ffmpeg")  # relative: ignored
    monkeypatch.setenv("PATH", str(tmp_path))
    assert unmixer.ffmpeg_path() is None
    with pytest.raises(RuntimeError, match=r"^ffmpeg not found in PATH$"):
        unmixer.run_ffmpeg(["-version"])
    with pytest.raises(RuntimeError, match=r"^ffmpeg not found in PATH$"):
        unmixer.extract_audio_to_wav(tmp_path / "in.mp3", tmp_path / "out.wav")


# --- local inputs only -------------------------------------------------------------


@pytest.mark.parametrize("args, expected", [
    (["-i", "a.wav", "-i", "b.wav", "-filter_complex", "amix", "out.wav"],
     LOCAL + ["-i", "a.wav"] + LOCAL + ["-i", "b.wav", "-filter_complex", "amix", "out.wav"]),
    (["-version"], ["-version"]),
    ([], []),
    (["-I", "a.wav", "-i ", "b.wav", " -i", "-input"], ["-I", "a.wav", "-i ", "b.wav", " -i", "-input"]),
])
def test_whitelist_goes_in_front_of_every_input(unmixer, args, expected):
    before = list(args)
    result = unmixer.local_inputs_only(args)
    assert result == expected
    assert result is not args and args == before


@pytest.mark.parametrize("bad", [["-i", 3], ["-i", None], ["-i", b"a.wav"]])
def test_non_text_argument_is_a_type_error_and_nothing_runs(unmixer, tmp_path, monkeypatch, bad):
    exe = fake_ffmpeg(tmp_path)
    use_ffmpeg(monkeypatch, exe)
    with pytest.raises(TypeError):
        unmixer.local_inputs_only(bad)
    with pytest.raises(TypeError):
        unmixer.run_ffmpeg(bad)
    assert fake_ffmpeg_calls(exe) == []


# --- running FFmpeg --------------------------------------------------------------


@pytest.mark.parametrize("stdout, stderr, message", [
    ("", "Unknown encoder 'nope'\n", "Unknown encoder 'nope'"),
    ("", "  first line\nsecond line \n\n", "first line\nsecond line"),
    ("printed on stdout\n", "", "printed on stdout"),
    ("stdout is not consulted", " \n\t", "ffmpeg failed"),  # stderr only blank
    ("", "", "ffmpeg failed"),
    ("", "caf\u00e9 \u00b7 se\u00f1al\n", "caf\u00e9 \u00b7 se\u00f1al"),
])
def test_failed_run_raises_ffmpegs_own_words(unmixer, tmp_path, monkeypatch, stdout, stderr, message):
    use_ffmpeg(monkeypatch, fake_ffmpeg(tmp_path, stdout=stdout, stderr=stderr, status=1))
    with pytest.raises(RuntimeError) as caught:
        unmixer.run_ffmpeg(["-i", "in.wav", "out.wav"])
    assert str(caught.value) == message


def test_successful_run_ignores_what_ffmpeg_prints(unmixer, tmp_path, monkeypatch):
    use_ffmpeg(monkeypatch, fake_ffmpeg(tmp_path, stdout="noise", stderr="warning: something"))
    assert unmixer.run_ffmpeg(["-i", "in.wav", "out.wav"]) is None


def test_run_puts_the_quiet_prefix_and_whitelists_in_order(unmixer, tmp_path, monkeypatch):
    exe = fake_ffmpeg(tmp_path)
    use_ffmpeg(monkeypatch, exe)
    unmixer.run_ffmpeg(["-i", "a b.wav", "-i", "c.wav", "-map", "[out]", "d.wav"])
    (call,) = fake_ffmpeg_calls(exe)
    assert call["argv"] == [str(exe), *QUIET, *LOCAL, "-i", "a b.wav", *LOCAL, "-i", "c.wav", "-map", "[out]",
                            "d.wav"]


def test_ffmpeg_reads_the_null_device_not_the_workers_input(tmp_path):
    """Run in a child whose own standard input holds text: FFmpeg must not see it."""
    exe = fake_ffmpeg(tmp_path)
    script = (f"import sys; sys.path.insert(0, {str(WORKER_DIR)!r}); import unmixer; "
              "unmixer.run_ffmpeg(['-i', 'a.wav', 'b.wav']); print(sys.stdin.read())")
    proc = subprocess.run([sys.executable, "-c", script], input="typed by the user\n", capture_output=True,
                          text=True, env=worker_env({"TRAKO_FFMPEG": str(exe)}), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert fake_ffmpeg_calls(exe)[0]["stdin"] == ""
    assert proc.stdout == "typed by the user\n\n"  # still there for the worker


def test_unstartable_ffmpeg_raises_the_systems_error(unmixer, tmp_path, monkeypatch):
    not_executable = tmp_path / "ffmpeg"
    not_executable.write_text("#!/bin/sh\nexit 0\n")
    not_executable.chmod(0o644)
    use_ffmpeg(monkeypatch, not_executable)
    with pytest.raises(PermissionError):
        unmixer.run_ffmpeg(["-version"])


# --- extraction, with the real FFmpeg -----------------------------------------------


@pytest.mark.parametrize("premium, codec, sample_fmt", [
    (False, "pcm_s16le", "s16"),
    (True, "pcm_f32le", "flt"),
])
def test_mono_48k_sine_becomes_44k1_stereo(unmixer, tmp_path, no_env_ffmpeg, premium, codec, sample_fmt):
    source = sine_wav(tmp_path / "mono.wav", rate=48000, channels=1, seconds=1.5)
    wav = tmp_path / "input.wav"
    if premium:
        unmixer.extract_audio_to_wav(source, wav, premium=True)
    else:
        unmixer.extract_audio_to_wav(source, wav)
    audio = probe(wav)["audio"]
    assert (audio["codec_name"], audio["sample_rate"], audio["channels"], audio["sample_fmt"]) == \
        (codec, "44100", 2, sample_fmt)
    assert float(audio["duration"]) == pytest.approx(1.5, abs=0.01)


@pytest.mark.parametrize("name", ["clip.mp4", "clip.mkv"])
def test_video_with_an_audio_track_is_extracted_the_same_way(unmixer, tmp_path, no_env_ffmpeg, name):
    wav = tmp_path / "input.wav"
    unmixer.extract_audio_to_wav(video_file(tmp_path / name), wav)
    audio = probe(wav)["audio"]
    assert (audio["codec_name"], audio["sample_rate"], audio["channels"]) == ("pcm_s16le", "44100", 2)


def test_surround_input_is_mixed_down_to_stereo(unmixer, tmp_path, no_env_ffmpeg):
    source = noise_wav(tmp_path / "six.wav", channels=6, seconds=0.5)
    wav = tmp_path / "input.wav"
    unmixer.extract_audio_to_wav(source, wav)
    assert probe(wav)["audio"]["channels"] == 2


def test_existing_output_is_overwritten_without_a_prompt(unmixer, tmp_path, no_env_ffmpeg):
    wav = tmp_path / "input.wav"
    wav.write_bytes(b"old")
    unmixer.extract_audio_to_wav(sine_wav(tmp_path / "s.wav", seconds=0.5), wav)
    assert probe(wav)["audio"]["sample_rate"] == "44100"


def text_file(path):
    path.write_text("not audio at all")
    return path


@pytest.mark.parametrize("make_input, words", [
    (text_file, "Invalid data found when processing input"),
    (lambda p: video_file(p, audio=False), "does not contain any stream"),
    (lambda p: p, "No such file or directory"),
])
def test_ffmpeg_failing_on_the_input_reports_ffmpegs_message(unmixer, tmp_path, no_env_ffmpeg, make_input, words):
    source = make_input(tmp_path / "input.mp4")
    with pytest.raises(RuntimeError) as caught:
        unmixer.extract_audio_to_wav(source, tmp_path / "out.wav")
    assert words in str(caught.value)
    assert "No audio track" not in str(caught.value)


@pytest.mark.parametrize("premium, codec", [(False, "pcm_s16le"), (True, "pcm_f32le")])
def test_extraction_command_line(unmixer, tmp_path, monkeypatch, premium, codec):
    exe = fake_ffmpeg(tmp_path / "bin", output=b"RIFF")
    use_ffmpeg(monkeypatch, exe)
    unmixer.extract_audio_to_wav(tmp_path / "My Song.mp4", tmp_path / "input.wav", premium=premium)
    (call,) = fake_ffmpeg_calls(exe)
    assert call["argv"][1:] == [*QUIET, *LOCAL, "-i", str(tmp_path / "My Song.mp4"), "-vn", "-ac", "2", "-ar",
                                "44100", "-c:a", codec, "-rf64", "auto", str(tmp_path / "input.wav")]


@pytest.mark.parametrize("output", [None, b""])
def test_success_without_a_file_is_no_audio_track(unmixer, tmp_path, monkeypatch, output):
    use_ffmpeg(monkeypatch, fake_ffmpeg(tmp_path / "bin", output=output))
    with pytest.raises(RuntimeError, match=r"^No audio track could be extracted from the input file$"):
        unmixer.extract_audio_to_wav(tmp_path / "in.mp3", tmp_path / "input.wav")


# An audio track of zero length extracts to a WAV header alone; the job must
# stop there, with a message, before any stage fails on it without one.
@pytest.mark.parametrize("premium", [False, True])
def test_input_without_samples_fails_right_after_extraction(unmixer, tmp_path, no_env_ffmpeg, premium):
    import wave

    with wave.open(str(tmp_path / "empty.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
    with pytest.raises(RuntimeError, match=r"^The input file holds no audio samples$"):
        unmixer.extract_audio_to_wav(tmp_path / "empty.wav", tmp_path / "input.wav", premium=premium)


def test_one_sample_is_enough(unmixer, tmp_path, no_env_ffmpeg):
    from audio_fixtures import write_samples

    write_samples(tmp_path / "one.wav", [[0.5, -0.5]])
    unmixer.extract_audio_to_wav(tmp_path / "one.wav", tmp_path / "input.wav")
    assert probe(tmp_path / "input.wav")["audio"]["channels"] == 2


def test_premium_is_keyword_only(unmixer, tmp_path):
    with pytest.raises(TypeError):
        unmixer.extract_audio_to_wav(tmp_path / "a.mp3", tmp_path / "b.wav", True)


class _Recorder(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):  # noqa: N802
        _Recorder.requests.append(self.path)
        body = self.server.song
        self.send_response(200)
        self.send_header("Content-Type", "audio/wav")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def song_server(tmp_path):
    """An HTTP server on 127.0.0.1 serving a real WAV and recording every request."""
    server = http.server.HTTPServer(("127.0.0.1", 0), _Recorder)
    server.song = sine_wav(tmp_path / "served.wav", seconds=0.5).read_bytes()
    _Recorder.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/song.wav", _Recorder.requests
    server.shutdown()
    server.server_close()


def test_http_input_is_refused_by_the_whitelist(unmixer, tmp_path, no_env_ffmpeg, song_server):
    url, requests = song_server
    # Control: plain FFmpeg does fetch the song from this server.
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-i", url, str(tmp_path / "direct.wav")],
                   stdin=subprocess.DEVNULL, check=True, capture_output=True, timeout=60)
    assert requests == ["/song.wav"]

    with pytest.raises(RuntimeError) as caught:
        unmixer.extract_audio_to_wav(url, tmp_path / "input.wav")
    assert "Protocol 'http' not on whitelist 'file,pipe'" in str(caught.value)
    assert requests == ["/song.wav"]  # no second request
    assert not (tmp_path / "input.wav").exists()
