# SPDX-License-Identifier: MIT
"""Test audio made by FFmpeg's lavfi sources at test time (nothing is committed)."""
import subprocess
from pathlib import Path

# A stereo test song: a 440 Hz tone peaking at 0.9 on the left, a quieter
# 660 Hz tone with some noise on the right.
STEREO_SONG = "0.9*sin(2*PI*440*t)|0.4*sin(2*PI*660*t)+0.05*(random(0)*2-1)"


def make_wav(path, *, seconds, rate=44100, expr=STEREO_SONG, codec="pcm_f32le"):
    """Renders `expr` (channels separated by "|") for `seconds` at `rate` into a WAV file."""
    path = Path(path)
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file,pipe",
         "-f", "lavfi", "-i", f"aevalsrc={expr}:s={rate}:d={seconds}", "-c:a", codec, str(path)],
        check=True,
    )
    return path
