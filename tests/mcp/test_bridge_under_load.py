# SPDX-License-Identifier: MIT
"""Eight assistants calling one after another while every core is busy with
other work, one of them keeping a separation running: real `trako-kovi --mcp`
processes driven by the official SDK, answered by the headless application,
with and without the kernel's socket lookup. A caller that waits for each
answer is never told busy, no call waits long, every separation finishes,
the application keeps the bridge threads it started with (no thread comes
and goes with a connection) and says nothing of a sanitizer. Runs on its own
(its ctest entry is serial): the busy cores would slow every other test.
TRAKO_BRIDGE_LOAD_SECONDS sets how long each variant calls (20 s by default;
ten minutes by hand)."""
import json
import os
import subprocess
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import HERE, make_song
from busy_cores import BusyCores

SECONDS = float(os.environ.get("TRAKO_BRIDGE_LOAD_SECONDS") or 20)
CALLERS = 8
SANITIZERS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def thread_names(pid):
    """{id: name} of the process's threads."""
    names = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names[task.name] = task.joinpath("comm").read_text().strip()
        except OSError:
            pass  # the thread has just ended
    return names


class ThreadWatch:
    """The process's thread count (/proc/PID/status Threads) every 50 ms, and
    every thread seen that was not there when the watch began, with its name
    (a separation's threads among them)."""

    def __init__(self, pid):
        self.pid = pid
        self.first = {i for i, name in thread_names(pid).items() if name.startswith("mcp-")}
        self.before = set(thread_names(pid))
        self.counts, self.new = [], {}
        self.started, self.stopped = time.monotonic(), None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.05):
            status = Path(f"/proc/{self.pid}/status").read_text()
            self.counts.append(int(next(line for line in status.splitlines() if line.startswith("Threads:")).split()[1]))
            for i, name in thread_names(self.pid).items():
                if i not in self.before:
                    self.new.setdefault(i, name)

    def stop(self):
        self.done.set()
        self.thread.join()
        self.stopped = time.monotonic()

    def seconds(self):
        return self.stopped - self.started


@pytest.mark.parametrize("lookup", ["kernel", "refused"])
def test_eight_sequential_callers_with_every_core_busy_are_never_busy(lookup, request, npm_modules, trako_kovi,
                                                                     tmp_path):
    host = request.getfixturevalue("host" if lookup == "kernel" else "host_without_sock_diag")
    song = make_song(tmp_path / "music" / "Corta.wav", seconds=3)
    watch = ThreadWatch(host.process.pid)
    cores = BusyCores()
    try:
        # Seven call list_modes, the eighth separates.
        r = subprocess.run(["node", str(HERE / "sequential_clients.mjs"), str(npm_modules), str(trako_kovi),
                            str(CALLERS - 1), "0", str(SECONDS), str(song)],
                           capture_output=True, text=True, env=host.env(**host.calls_env), timeout=SECONDS + 900)
    finally:
        cores.stop()
        watch.stop()
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().split("\n")[-1])
    print(f"{lookup}: {out['answered']} calls in {out['seconds']:.0f} s with {len(cores.spinners)} cores busy, "
          f"{out['errors']} errors, longest {out['longestSeconds']:.2f} s; {len(out['jobs'])} separations; "
          f"threads {min(watch.counts)}-{max(watch.counts)} over {len(watch.counts)} samples, "
          f"{len(watch.first)} bridge threads, {len(watch.new)} threads seen new: {Counter(watch.new.values())}")
    assert out["answered"] > CALLERS
    assert (out["errors"], out["texts"]) == (0, {})
    assert out["longestSeconds"] < 20
    # Nothing was started: the application was there all along.
    assert "starting the app" not in r.stderr
    # The separations ran to their end beside the calls.
    assert out["jobs"] and all(job.get("status") == "done" for job in out["jobs"]), out["jobs"]
    for job in out["jobs"]:
        assert (Path(job["output_dir"]) / "manifest.json").is_file(), job
    assert host.process.poll() is None, host.log.read_text()[-4000:]
    # The bridge's threads are the ones it started with, all still there;
    # the only threads that came are the separations' own: a few each, and
    # a short one per look at the job's drive, about one a second while it
    # runs (more of them are seen the slower a busy machine ends them),
    # where a thread per connection would have made thousands.
    assert len(watch.first) == 25, watch.first
    assert watch.first <= set(thread_names(host.process.pid)), "a bridge thread has ended"
    came = Counter(watch.new.values())
    assert not [name for name in came if name.startswith("mcp-")], came
    looks = came.pop("drive-look", 0)
    assert sum(came.values()) <= 10 * (len(out["jobs"]) + 1), came
    assert looks <= 2 * watch.seconds(), (looks, watch.seconds())
    for text in (host.log.read_text(errors="replace"), r.stderr):
        assert not [s for s in SANITIZERS if s in text], text[-6000:]
