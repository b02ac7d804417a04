# SPDX-License-Identifier: MIT
"""The worker's own overhead on the plain Demucs road.

Runs the worker on a generated 3-minute song with the fast profile and MP3
stems (tiny model), times the Demucs stage from its events, and compares the
rest with the same FFmpeg work run bare, one command after another: the
extraction, and the MP3 encodes of the full mix and of the stems (taken from a
second, WAV run, so the encoder sees the same kind of signal). Reports ratios
measured in this one run.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "worker"))
from tiny_models import build_demucs_hub  # noqa: E402

GOAL = 1.5


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", *map(str, args)],
                   stdin=subprocess.DEVNULL, check=True)


def main(engine_dir):
    launcher = Path(engine_dir) / "worker" / "separate.py"
    with tempfile.TemporaryDirectory(prefix="trako-bench-") as tmp:
        tmp = Path(tmp)
        env = dict(os.environ, HF_HOME=str(tmp / "hf"), HF_HUB_OFFLINE="1", TORCH_HOME=str(tmp / "torch"))
        build_demucs_hub(env["HF_HOME"], names=["htdemucs"])
        song = tmp / "song.mp3"
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=220:duration=180", "-f", "lavfi", "-i",
               "anoisesrc=d=180:a=0.05", "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, song)

        worker = [sys.executable, "-X", "utf8", str(launcher), "--input", song, "--profile", "fast"]
        subprocess.run([*worker, "--out", tmp / "wav-job", "--format", "wav"], stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, env=env, check=True)

        began = time.monotonic()
        proc = subprocess.Popen([*worker, "--out", tmp / "job", "--format", "mp3"],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, text=True)
        stage_start = stage_end = None
        for line in proc.stdout:
            event, now = json.loads(line), time.monotonic()
            if event["stage"] == "separate" and stage_start is None:
                stage_start = now
            if event["stage"] == "write" and event["pct"] == 80:
                stage_end = now
        if proc.wait() != 0:
            raise SystemExit("worker failed")
        total = time.monotonic() - began
        model = stage_end - stage_start

        began = time.monotonic()
        wav = tmp / "bare.wav"
        ffmpeg("-protocol_whitelist", "file,pipe", "-i", song, "-vn", "-ac", 2, "-ar", 44100,
               "-c:a", "pcm_s16le", wav)
        sources = [wav] + [tmp / "wav-job" / "stems" / f"{n}.wav" for n in ("vocals", "drums", "bass", "other")]
        for i, source in enumerate(sources):
            ffmpeg("-protocol_whitelist", "file,pipe", "-i", source, "-codec:a", "libmp3lame", "-b:a", "320k",
                   tmp / f"bare-{i}.mp3")
        bare = time.monotonic() - began

    overhead = total - model
    ratio = overhead / bare
    print("demucs road, 3-minute song, fast profile, mp3 stems (tiny model)")
    print(f"  worker total / bare FFmpeg work:            {total / bare:.2f}")
    print(f"  Demucs stage share of the worker's time:    {model / total:.2f}")
    print(f"  worker overhead (all but the model) / bare: {ratio:.2f}  (goal <= {GOAL}: "
          f"{'met' if ratio <= GOAL else 'NOT met'})")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default=str(ROOT / "build" / "engine"), help="development engine folder")
    main(parser.parse_args().engine)
