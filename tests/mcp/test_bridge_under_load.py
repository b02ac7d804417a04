# SPDX-License-Identifier: MIT
"""Eight assistants calling one after another while every core is busy with
other work: real `trako-kovi --mcp` processes driven by the official SDK,
answered by the headless application, with and without the kernel's socket
lookup. A caller that waits for each answer is never told busy, and no call
waits long. Runs on its own (its ctest entry is serial): the busy cores would
slow every other test. TRAKO_BRIDGE_LOAD_SECONDS sets how long each variant
calls (20 s by default; the issue's ten minutes by hand)."""
import json
import os
import subprocess

import pytest

from conftest import HERE

SECONDS = float(os.environ.get("TRAKO_BRIDGE_LOAD_SECONDS") or 20)
CALLERS = 8


class BusyCores:
    """One program spinning on each core this test may run on, at the usual priority."""

    def __init__(self):
        self.spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                         for _ in range(len(os.sched_getaffinity(0)))]

    def stop(self):
        for spinner in self.spinners:
            spinner.kill()
        for spinner in self.spinners:
            spinner.wait()


@pytest.mark.parametrize("lookup", ["kernel", "refused"])
def test_eight_sequential_callers_with_every_core_busy_are_never_busy(lookup, request, npm_modules, trako_kovi):
    host = request.getfixturevalue("host" if lookup == "kernel" else "host_without_sock_diag")
    cores = BusyCores()
    try:
        r = subprocess.run(["node", str(HERE / "sequential_clients.mjs"), str(npm_modules), str(trako_kovi),
                            str(CALLERS), "0", str(SECONDS)],
                           capture_output=True, text=True, env=host.env(**host.calls_env), timeout=SECONDS + 600)
    finally:
        cores.stop()
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().split("\n")[-1])
    print(f"{lookup}: {out['answered']} calls in {out['seconds']:.0f} s with {len(cores.spinners)} cores busy, "
          f"{out['errors']} errors, longest {out['longestSeconds']:.2f} s")
    assert out["answered"] > CALLERS
    assert (out["errors"], out["texts"]) == (0, {})
    assert out["longestSeconds"] < 20
    # Nothing was started: the application was there all along.
    assert "starting the app" not in r.stderr
