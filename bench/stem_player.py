# SPDX-License-Identifier: MIT
"""Eight stems of mixed formats played for ten minutes in the Studio of the
real window (trako-kovi-test under a headless X server), on an audio output
of its own (a PipeWire null sink) with a spinner on every core beside it.
What sounds is recorded from the sink: prints the widest spread between
the stems' bursts at one song time (goal: within 20 ms), how many bursts
were heard, and how much of the ten minutes the player's clock ran."""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "pyhelpers"))
from audio_sink import AudioSink  # noqa: E402
from busy_cores import BusyCores  # noqa: E402
from own_display import start_window_manager, stop_window_manager  # noqa: E402
from studio_clock import (EIGHT_FORMATS, Recording, every_stem_in_the_mix, open_in_studio, sample,  # noqa: E402
                          spreads, write_tone_job)
from window_app import WindowApp, signed_in_home  # noqa: E402

MINUTES = 10
GOAL = 0.02


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    ap.add_argument("--minutes", type=float, default=MINUTES)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
                               sys.executable, *sys.argv])
    exe = Path(args.engine).resolve().parent / "trako-kovi-test"
    if not exe.is_file():
        print("stem player: trako-kovi-test is not built; skipped")
        return
    for tool in ("pipewire", "wireplumber", "pw-record", "ffmpeg"):
        if not shutil.which(tool):
            print(f"stem player: {tool} is not installed; skipped")
            return
    seconds = args.minutes * 60
    with tempfile.TemporaryDirectory(prefix="stem-player-bench-") as folder:
        root = Path(folder)
        home = signed_in_home(root / "home")
        made = write_tone_job(home / "engine-home" / "jobs", "Diez minutos",
                              {stem: (fmt, seconds + 20) for stem, fmt in EIGHT_FORMATS.items()})
        wm = start_window_manager()
        sink = AudioSink(root / "sink")
        busy = BusyCores()
        app = WindowApp(exe, home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home"), **sink.window_env})
        try:
            app.connect(60)
            open_in_studio(app, "Diez minutos", seconds + 20)
            every_stem_in_the_mix(app, len(made))
            recording = Recording(sink, root / "played.wav")
            app.click("button", "^Reproducir$")
            played, errors = 0.0, set()
            # Ten minutes of the clock, or twice that of the wall's: a clock that stands is no bench.
            until = time.monotonic() + 2 * seconds
            while played < seconds and not errors and time.monotonic() < until:
                report = sample(app, min(30.0, seconds - played + 1))
                played += report["last"] - report["first"]
                errors.update(report["errors"])
            app.pause_studio()
            groups = spreads(recording.stop(), Recording.RATE, made)
            whole = [spread for _, group, spread in groups if len(group) == len(made)]
            widest = max((spread for _, _, spread in groups), default=float("nan"))
            print(f"stem player: 8 stems for {args.minutes:g} min with every core busy: widest spread of what sounded "
                  f"{widest * 1000:.1f} ms over {len(groups)} bursts ({len(whole)} of all eight), the clock ran "
                  f"{played:.0f} s of {seconds:.0f} s{', errors: ' + '; '.join(sorted(errors)) if errors else ''} "
                  f"(goal: within {GOAL * 1000:.0f} ms: {'met' if widest <= GOAL and not errors else 'not met'})")
        finally:
            app.stop()
            busy.stop()
            sink.stop()
            stop_window_manager(wm)


if __name__ == "__main__":
    main()
