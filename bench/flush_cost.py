# SPDX-License-Identifier: MIT
"""What flushing the kept files to disk costs a separation and an export.

Times the app's whole road through the test-only command runner
(trako-invoke): a separation of a generated 1-minute song with the fast
profile and WAV stems (tiny model; four stems and the song's copy, each
flushed with its folder, and the run's record line by line) and a WAV mix
export of its four stems, each run with the flushes and with fsync and
fdatasync made no-ops (bench/no_fsync.cpp, preloaded), interleaved, in a
folder on the same disk as the build tree. Reports the ratios of the
medians, measured in this one run (goal: at most 1.05 each).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "worker"))
from tiny_models import build_demucs_hub  # noqa: E402

GOAL = 1.05
SONG_SECONDS = 60
SEPARATION_ROUNDS = 3
EXPORT_ROUNDS = 5


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", *map(str, args)],
                   stdin=subprocess.DEVNULL, check=True)


def invoke(build, env, command, args):
    """Runs a command through trako-invoke; its reply and the seconds it took."""
    began = time.monotonic()
    done = subprocess.run([str(build / "trako-invoke"), command, json.dumps(args)], env=env, text=True,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    took = time.monotonic() - began
    for line in done.stdout.splitlines():
        if line.startswith("{") and "reply" in (parsed := json.loads(line)):
            return parsed["reply"], took
    raise SystemExit(f"{command} failed: {done.stdout[-2000:]}")


def main(engine_dir):
    engine_dir = Path(engine_dir).resolve()
    build = engine_dir.parent
    shim = build / "bench" / "no_fsync.so"
    if not (build / "trako-invoke").is_file() or not shim.is_file():
        raise SystemExit(f"flush_cost: trako-invoke and bench/no_fsync.so must be built in {build}")
    # On the build tree's disk: a temporary folder may be a tmpfs, where a flush costs nothing.
    with tempfile.TemporaryDirectory(prefix="trako-bench-flush-", dir=build) as tmp:
        tmp = Path(tmp)
        build_demucs_hub(str(tmp / "hf"), names=["htdemucs"])
        song = tmp / "song.wav"
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency=220:duration={SONG_SECONDS}", "-f", "lavfi", "-i",
               f"anoisesrc=d={SONG_SECONDS}:a=0.05", "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, song)
        (tmp / "home").mkdir()
        env = dict(os.environ, HOME=str(tmp / "home"), TRAKO_KOVI_HOME=str(engine_dir),
                   TRAKO_ENGINE_HOME=str(tmp / "engine-home"), HF_HOME=str(tmp / "hf"),
                   HUGGINGFACE_HUB_CACHE=str(tmp / "hf" / "hub"), HF_HUB_OFFLINE="1", TORCH_HOME=str(tmp / "torch"),
                   PYTHONDONTWRITEBYTECODE="1", OMP_WAIT_POLICY="PASSIVE")
        unflushed = dict(env, LD_PRELOAD=str(shim))
        jobs = tmp / "jobs"

        times = {"with": [], "without": []}
        job = None
        for _ in range(SEPARATION_ROUNDS):
            for kind, run_env in (("with", env), ("without", unflushed)):
                shutil.rmtree(jobs, ignore_errors=True)
                request = {"input": str(song), "outputDir": str(jobs), "format": "wav", "device": "cpu"}
                job, took = invoke(build, run_env, "start_separation", {"request": request})
                if not (Path(job) / "manifest.json").is_file():
                    raise SystemExit("flush_cost: the separation left no manifest")
                times[kind].append(took)
        separation = statistics.median(times["with"]) / statistics.median(times["without"])
        sep_with, sep_without = statistics.median(times["with"]), statistics.median(times["without"])

        stems = [{"path": str(Path(job) / "stems" / f"{n}.wav"), "gain": 1.0} for n in ("vocals", "drums", "bass", "other")]
        times = {"with": [], "without": []}
        for _ in range(EXPORT_ROUNDS):
            for kind, run_env in (("with", env), ("without", unflushed)):
                request = {"outputDir": job, "stems": stems, "format": "wav", "label": "Mezcla"}
                saved, took = invoke(build, run_env, "export_mix", {"request": request})
                os.unlink(saved)
                times[kind].append(took)
        export = statistics.median(times["with"]) / statistics.median(times["without"])
        exp_with, exp_without = statistics.median(times["with"]), statistics.median(times["without"])

    print(f"flushing kept files to disk, 1-minute song, WAV (tiny model), medians of {SEPARATION_ROUNDS} and "
          f"{EXPORT_ROUNDS} runs")
    for what, ratio, with_, without in (("separation", separation, sep_with, sep_without),
                                        ("mix export", export, exp_with, exp_without)):
        print(f"  {what}: {with_:.2f} s with the flushes / {without:.2f} s without: {ratio:.3f}  "
              f"(goal <= {GOAL}: {'met' if ratio <= GOAL else 'NOT met'})")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default=str(ROOT / "build" / "engine"), help="development engine folder")
    main(parser.parse_args().engine)
