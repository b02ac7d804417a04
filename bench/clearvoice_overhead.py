# SPDX-License-Identifier: MIT
"""Overhead of the premium renderer (clearvoice.render_pair) around its model.

Renders a generated 3-minute song with an identity model at the released
BS-RoFormer checkpoint's context (441 * 800 samples) and measures, within the
same run, the render's wall time and the time spent inside the model calls.
What the render spends outside the model, per chunk, is the renderer's
overhead. Goals: at most 5 ms per chunk, and at most 1 % of a chunk's time
when the model call takes 1 s.

The identity does the cheapest work every model of this family does: the STFT
and the inverse STFT at the checkpoint's settings (n_fft 2048, hop 441, Hann
window), which reconstruct the input into a fresh tensor. Its calls cost far
less than the network's, so render / model calls is also printed, but only as
this model's figure: it shrinks as the model's cost grows.

Usage: python bench/clearvoice_overhead.py [--engine build/engine] [--seconds 180] [--runs 3]
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GOAL_MS = 5.0  # overhead per chunk
SHARE_GOAL = 0.01  # of a chunk's time at a model call of REAL_CALL_S
REAL_CALL_S = 1.0
N_FFT = 2048
HOP = 441
CHUNK = HOP * (801 - 1)  # the released checkpoint: stft_hop_length 441, dim_t 801


def verdict(met):
    return "met" if met else "NOT met"


def make_song(path, seconds):
    expr = "0.5*sin(2*PI*440*t)+0.1*(random(0)*2-1)|0.4*sin(2*PI*220*t)+0.1*(random(1)*2-1)"
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         f"aevalsrc={expr}:s=44100:d={seconds}", "-c:a", "pcm_f32le", str(path)],
        check=True,
    )


def identity_model():
    import torch

    class StftIdentity(torch.nn.Module):
        """STFT then inverse STFT: gives back its input, at the cost of a model's front and back end."""

        def __init__(self):
            super().__init__()
            self.register_buffer("window", torch.hann_window(N_FFT))
            self.seconds = 0.0
            self.calls = 0

        def forward(self, x):
            began = time.perf_counter()
            batch, channels, samples = x.shape
            flat = x.reshape(batch * channels, samples)
            spectrum = torch.stft(flat, N_FFT, HOP, N_FFT, window=self.window, return_complex=True)
            out = torch.istft(spectrum, N_FFT, HOP, N_FFT, window=self.window, length=samples)
            out = out.reshape(batch, channels, samples)
            self.seconds += time.perf_counter() - began
            self.calls += 1
            return out

    return StftIdentity()


def soundfile_io_alone(song, folder, step):
    """The file work of one render without the model or the overlap-add: the song
    read once and two float files written, hop by hop, through soundfile."""
    import soundfile as sf

    began = time.perf_counter()
    with sf.SoundFile(song) as src, \
            sf.SoundFile(folder / "io-a.wav", "w", samplerate=44100, channels=2, subtype="FLOAT") as a, \
            sf.SoundFile(folder / "io-b.wav", "w", samplerate=44100, channels=2, subtype="FLOAT") as b:
        while True:
            rows = src.read(step, dtype="float32", always_2d=True)
            if not len(rows):
                break
            a.write(rows)
            b.write(rows)
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", type=Path, default=Path(__file__).resolve().parents[1] / "build" / "engine")
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, str(args.engine / "worker"))

    import clearvoice
    import numpy as np
    import soundfile as sf
    import torch

    # The identity runs on one thread: on a shared machine the idle threads of a
    # larger pool keep spinning after each call and take the processor from the
    # renderer, which is not the renderer's cost.
    torch.set_num_threads(1)

    with tempfile.TemporaryDirectory(prefix="clearvoice-bench-") as tmp:
        folder = Path(tmp)
        song = folder / "input.wav"
        make_song(song, args.seconds)
        frames = sf.info(str(song)).frames
        print(f"clearvoice renderer overhead: {args.seconds // 60}:{args.seconds % 60:02d} song, "
              f"{CHUNK}-sample chunks, identity = STFT -> inverse STFT ({N_FFT}/{HOP}), "
              f"{torch.get_num_threads()} torch thread(s)")

        warm = identity_model()
        with torch.inference_mode():
            warm(torch.zeros(1, 2, CHUNK))  # first-call set-up is not the renderer's

        ratios, overheads, io_costs = [], [], []
        for run in range(1, args.runs + 1):
            model = identity_model()
            began = time.perf_counter()
            paths, gain = clearvoice.render_pair(model, song, "cpu", CHUNK, lambda event: None)
            render = time.perf_counter() - began
            io = soundfile_io_alone(song, folder, CHUNK // clearvoice.OVERLAP)
            ratios.append(render / model.seconds)
            overheads.append((render - model.seconds) / model.calls)
            io_costs.append(io / model.calls)
            print(f"  run {run}: {model.calls} chunks, model calls {model.seconds:.3f} s "
                  f"({1000 * model.seconds / model.calls:.2f} ms each), render {render:.3f} s: overhead "
                  f"{1000 * overheads[-1]:.2f} ms per chunk, of which soundfile's reading and writing alone take "
                  f"{1000 * io_costs[-1]:.2f} ms; render / model calls {ratios[-1]:.3f}")

        mix = sf.read(str(song), dtype="float32")[0]
        vocals = sf.read(str(paths["vocals"]), dtype="float32")[0]
        assert gain == 1.0 and len(vocals) == frames and float(np.abs(vocals - mix).max()) < 1e-4, "not an identity"

    runs = len(overheads)
    overhead_ms = 1000 * statistics.median(overheads)
    print(f"  overhead per chunk (median of {runs}): {overhead_ms:.2f} ms  goal <= {GOAL_MS:g} ms: "
          f"{verdict(overhead_ms <= GOAL_MS)} (soundfile's reading and writing alone: "
          f"{1000 * statistics.median(io_costs):.2f} ms)")
    share = overhead_ms / (overhead_ms + 1000 * REAL_CALL_S)
    print(f"  share of a chunk's time at a model call of {REAL_CALL_S:g} s: {100 * share:.2f} %  "
          f"goal <= {100 * SHARE_GOAL:g} %: {verdict(share <= SHARE_GOAL)}")
    print(f"  render / model calls with this identity (median of {runs}): {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
