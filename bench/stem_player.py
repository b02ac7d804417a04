# SPDX-License-Identifier: MIT
"""Eight stems of mixed formats played for ten minutes in the Studio of the
real window (trako-kovi-test under a headless X server), on an audio output
of its own (a PipeWire null sink) with a spinner on every core beside it:
every stem's element read against the player's clock in the page, every
few milliseconds. Prints the widest spread between a stem and the clock
(goal: within 20 ms), and how much of the time the stems spent within it."""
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
from studio_clock import EIGHT_FORMATS, asset_urls, open_in_studio, sample, write_tone_job  # noqa: E402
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
    for tool in ("pipewire", "wireplumber", "ffmpeg"):
        if not shutil.which(tool):
            print(f"stem player: {tool} is not installed; skipped")
            return
    seconds = args.minutes * 60
    with tempfile.TemporaryDirectory(prefix="stem-player-bench-") as folder:
        root = Path(folder)
        home = signed_in_home(root / "home")
        lengths = write_tone_job(home / "engine-home" / "jobs", "Diez minutos",
                                 {stem: (fmt, seconds + 20) for stem, fmt in EIGHT_FORMATS.items()})
        wm = start_window_manager()
        sink = AudioSink(root / "sink")
        busy = BusyCores()
        app = WindowApp(exe, home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home"), **sink.window_env})
        try:
            app.connect(60)
            open_in_studio(app, "Diez minutos", max(lengths.values()))
            urls = asset_urls(app, lengths)
            app.click("button", "^Reproducir$")
            sample(app, urls, 0.5)
            widest, over, heard, played = 0.0, 0, 0, 0.0
            started = time.monotonic()
            while time.monotonic() - started < seconds:
                report = sample(app, urls, 30)
                widest = max([widest, *report["worst"].values()])
                over += sum(report["over"].values())
                heard += sum(report["heard"].values())
                played += report["last"] - report["first"]
            within = 100 * (1 - over / heard) if heard else 0
            print(f"stem player: 8 stems for {args.minutes:g} min with every core busy: widest spread from the "
                  f"clock {widest * 1000:.1f} ms, {within:.2f} % of readings within {GOAL * 1000:.0f} ms, the clock "
                  f"ran {played:.0f} s of {seconds:.0f} s (goal: within {GOAL * 1000:.0f} ms: "
                  f"{'met' if widest <= GOAL else 'not met'})")
        finally:
            app.stop()
            busy.stop()
            sink.stop()
            stop_window_manager(wm)


if __name__ == "__main__":
    main()
