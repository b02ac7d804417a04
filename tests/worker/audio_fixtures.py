# SPDX-License-Identifier: MIT
"""Test audio made when the tests run (FFmpeg's lavfi sources, or exact samples
through soundfile), what ffprobe reads back, and a stand-in FFmpeg for the
failures real FFmpeg cannot be made to produce."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import soundfile


def ffmpeg(*args):
    """Runs the real FFmpeg quietly; fails the test on an error. The output
    (last argument) gets its folder made first."""
    Path(args[-1]).parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", *map(str, args)],
                   stdin=subprocess.DEVNULL, check=True, capture_output=True)


def sine_wav(path, *, seconds=2.0, rate=44100, channels=2, freq=440, codec="pcm_s16le"):
    """A sine tone (lavfi `sine`, amplitude 1/8) as a WAV file."""
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency={freq}:sample_rate={rate}:duration={seconds}",
           "-ac", channels, "-c:a", codec, path)
    return Path(path)


def noise_wav(path, *, seconds=2.0, rate=44100, channels=2, amplitude=0.5, codec="pcm_s16le"):
    """White noise (lavfi `anoisesrc`, fixed seed) as a WAV file."""
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={seconds}:c=white:r={rate}:a={amplitude}:seed=7",
           "-ac", channels, "-c:a", codec, path)
    return Path(path)


# A stereo test song: a 440 Hz tone peaking at 0.9 on the left, a quieter
# 660 Hz tone with some noise on the right.
STEREO_SONG = "0.9*sin(2*PI*440*t)|0.4*sin(2*PI*660*t)+0.05*(random(0)*2-1)"


def expression_wav(path, *, seconds, rate=44100, expr=STEREO_SONG, codec="pcm_f32le"):
    """Renders `expr` (lavfi `aevalsrc`, channels separated by "|") into a WAV file."""
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={rate}:d={seconds}", "-c:a", codec, path)
    return Path(path)


def video_file(path, *, seconds=1.0, audio=True):
    """A small test-pattern video, with a sine audio track unless `audio` is false."""
    args = ["-f", "lavfi", "-i", f"testsrc=size=64x48:rate=10:duration={seconds}"]
    if audio:
        args += ["-f", "lavfi", "-i", f"sine=frequency=330:sample_rate=48000:duration={seconds}", "-c:a", "aac"]
    ffmpeg(*args, "-c:v", "mpeg4", "-shortest", path)
    return Path(path)


def write_samples(path, frames, rate=44100, subtype="FLOAT"):
    """Exact samples, shaped (frames, channels), as a WAV file (32-bit float by default)."""
    soundfile.write(str(path), np.asarray(frames, dtype=np.float32), rate, subtype=subtype)
    return Path(path)


def read_samples(path):
    """(samples shaped (frames, channels) as float32, sample rate)."""
    data, rate = soundfile.read(str(path), dtype="float32", always_2d=True)
    return data, rate


def probe(path):
    """What ffprobe reads: {"format": ..., "audio": the first audio stream, "tags": format tags}."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", str(path)],
                         stdin=subprocess.DEVNULL, check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
    return {"format": info["format"], "audio": audio[0] if audio else None,
            "tags": info["format"].get("tags", {})}


def fake_ffmpeg(folder, *, stdout="", stderr="", status=0, output=None):
    """An executable named ffmpeg in `folder` that records its arguments and what
    it read on standard input (see `fake_ffmpeg_calls`), prints `stdout` and
    `stderr`, optionally writes `output` (bytes) to its last argument, and exits
    with `status`."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "ffmpeg"
    log = folder / "calls.jsonl"
    exe.write_text(f"""#!{sys.executable}
import json, sys
stdin = sys.stdin.read() if sys.stdin else None
with open({str(log)!r}, "a") as f:
    f.write(json.dumps({{"argv": sys.argv, "stdin": stdin}}) + "\\n")
output = {output!r}
if output is not None:
    open(sys.argv[-1], "wb").write(output)
sys.stdout.write({stdout!r})
sys.stderr.write({stderr!r})
sys.exit({status!r})
""")
    exe.chmod(0o755)
    return exe


def fake_ffmpeg_calls(exe):
    """The recorded calls of a fake FFmpeg: [{"argv": [...], "stdin": text}, ...]."""
    log = Path(exe).parent / "calls.jsonl"
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]


def use_ffmpeg(monkeypatch, exe):
    """Makes `exe` the FFmpeg that the worker finds (through TRAKO_FFMPEG)."""
    monkeypatch.setenv("TRAKO_FFMPEG", os.fspath(exe))
