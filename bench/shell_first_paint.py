# SPDX-License-Identifier: MIT
"""From process start to the page's first paint: trako-kovi showing its
embedded page against a minimal WebKitGTK window loading an empty page,
alternated in one run under one headless X server (goal: at most 1.5x)."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = 7


def first_paint_ms(cmd, env):
    start = time.monotonic_ns()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _, out = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        raise SystemExit(f"{cmd[0]} did not paint within 60 s")
    for line in out.splitlines():
        if line.startswith("first-paint "):
            return (int(line.split()[1]) - start) / 1e6
    raise SystemExit(f"{cmd[0]} reported no first paint:\n{out}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
                               sys.executable, *sys.argv])
    app_dir = Path(args.engine).resolve().parent
    # The test build: the first-paint report is one of its test hooks.
    app, minimal = app_dir / "trako-kovi-test", app_dir / "bench-minimal-window"
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
                   NO_AT_BRIDGE="1", TRAKO_KOVI_TEST_HOOKS="1", TRAKO_KOVI_FIRST_PAINT="exit")
        env.pop("XDG_DATA_HOME", None)
        first_paint_ms([str(app)], env)  # warm the file cache for both
        first_paint_ms([str(minimal)], env)
        ours, base = [], []
        for _ in range(RUNS):
            ours.append(first_paint_ms([str(app)], env))
            base.append(first_paint_ms([str(minimal)], env))
    o, b = statistics.median(ours), statistics.median(base)
    ratio = o / b
    verdict = "meets" if ratio <= 1.5 else "misses"
    print(f"shell first paint: trako-kovi {o:.0f} ms, minimal WebKitGTK window {b:.0f} ms (medians of {RUNS}); "
          f"ratio {ratio:.2f} ({verdict} the goal of at most 1.5)")


if __name__ == "__main__":
    main()
