# SPDX-License-Identifier: MIT
"""Overhead of the premium renderer (clearvoice.render_pair) around its model.

Renders a generated 3-minute song with an identity model at the released
BS-RoFormer checkpoint's context (441 * 800 samples) and compares, within the
same run, the render's wall time with the time spent inside the model calls.
Goal: render / model calls <= 1.2.

A model that returns its input at no cost would make any renderer look slow,
so the identity here does the cheapest work every model of this family does:
the STFT and the inverse STFT at the checkpoint's settings (n_fft 2048, hop
441, Hann window), which reconstruct the input. The real network costs far more
per chunk, so the ratio measured here bounds the real overhead from above.

Usage: python bench/clearvoice_overhead.py [--engine build/engine] [--seconds 180] [--runs 3]
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GOAL = 1.2
N_FFT = 2048
HOP = 441
CHUNK = HOP * (801 - 1)  # the released checkpoint: stft_hop_length 441, dim_t 801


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

    with tempfile.TemporaryDirectory(prefix="clearvoice-bench-") as tmp:
        folder = Path(tmp)
        song = folder / "input.wav"
        make_song(song, args.seconds)
        frames = sf.info(str(song)).frames
        print(f"clearvoice renderer overhead: {args.seconds // 60}:{args.seconds % 60:02d} song, "
              f"{CHUNK}-sample chunks, identity = STFT -> inverse STFT ({N_FFT}/{HOP}), "
              f"{torch.get_num_threads()} torch threads")

        warm = identity_model()
        with torch.inference_mode():
            warm(torch.zeros(1, 2, CHUNK))  # first-call set-up is not the renderer's

        ratios, io_shares = [], []
        for run in range(1, args.runs + 1):
            model = identity_model()
            began = time.perf_counter()
            paths, gain = clearvoice.render_pair(model, song, "cpu", CHUNK, lambda event: None)
            render = time.perf_counter() - began
            io = soundfile_io_alone(song, folder, CHUNK // clearvoice.OVERLAP)
            ratios.append(render / model.seconds)
            io_shares.append(io / model.seconds)
            print(f"  run {run}: model calls {model.seconds:.3f} s ({model.calls} calls), render {render:.3f} s: "
                  f"ratio {ratios[-1]:.3f}; overhead {1000 * (render - model.seconds) / model.calls:.2f} ms per call, "
                  f"of which soundfile's reading and writing alone take {1000 * io / model.calls:.2f} ms")

        mix = sf.read(str(song), dtype="float32")[0]
        vocals = sf.read(str(paths["vocals"]), dtype="float32")[0]
        assert gain == 1.0 and len(vocals) == frames and float(np.abs(vocals - mix).max()) < 1e-4, "not an identity"

    median = statistics.median(ratios)
    verdict = "met" if median <= GOAL else "NOT met"
    print(f"  render / model calls (median of {len(ratios)}): {median:.3f}  goal <= {GOAL}: {verdict}")
    floor = 1 + statistics.median(io_shares)
    print(f"  soundfile's own reading and writing of the same files is a floor under the ratio with this "
          f"model: {floor:.2f}")


if __name__ == "__main__":
    main()
