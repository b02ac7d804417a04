# SPDX-License-Identifier: MIT
# Local processes that crowd the asset server cannot stop the page's media:
# forty peers without the secret, either each sending a byte every 20 s and
# connecting again shortly after they are dropped, or sending nothing and
# connecting again at once with every processor kept busy, and a stem still
# plays in the window's audio element, every time, within a few seconds.
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import App
from window_app import SHELL


class Peers:
    """`count` peers of the asset server's port, each on a thread of its
    own. Slow ones send a byte every 20 s and come back 0.2 s after they are
    dropped; silent ones send nothing and come back at once."""

    def __init__(self, port, count, slow):
        self.port = port
        self.slow = slow
        self.stop = threading.Event()
        self.open = set()
        self.connects = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._peer, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def _peer(self, i):
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                self.stop.wait(0.2)
                continue
            with self.lock:
                self.open.add(i)
                self.connects += 1
            try:
                while not self.stop.is_set():
                    if self.slow:
                        s.sendall(b"G")
                    s.settimeout(20 if self.slow else 0.5)
                    try:
                        if s.recv(1024) == b"":
                            break  # dropped by the server
                    except socket.timeout:
                        continue  # on: the next byte, or the next look at the stop
            except OSError:
                pass
            finally:
                with self.lock:
                    self.open.discard(i)
                s.close()
            if self.slow:
                self.stop.wait(0.2)

    def connected(self):
        with self.lock:
            return len(self.open)

    def connect_count(self):
        with self.lock:
            return self.connects

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


class BusyProcessors:
    """One process per processor this test may run on that spins, as a machine
    busy with other work."""

    def __init__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(len(os.sched_getaffinity(0)))]

    def close(self):
        for p in self.processes:
            p.kill()
            p.wait()


PLAY = """
    const results = [];
    for (let i = 0; i < %(plays)d; i++) {
      const audio = new Audio();
      audio.crossOrigin = 'anonymous';
      audio.muted = true;
      const started = performance.now();
      audio.src = %(shell)s.assetUrl(%(path)s);
      let error = null;
      try {
        await audio.play();
        while (audio.currentTime < 0.3 && performance.now() - started < 15000)
          await new Promise((r) => setTimeout(r, 50));
      } catch (e) {
        error = e.name + ': ' + e.message;
      }
      audio.pause();
      results.push({ playing: audio.currentTime, seconds: (performance.now() - started) / 1000,
                     error: error || (audio.error && audio.error.message) });
      audio.removeAttribute('src');
      audio.load();
    }
    return results;"""


@pytest.mark.parametrize("kind,plays", [("slow", 1), ("silent_at_once_while_busy", 12)])
def test_a_stem_plays_while_forty_peers_crowd_the_asset_server(start_app, tmp_path, kind, plays):
    app: App = start_app()
    stem = tmp_path / "vocals.flac"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=4", "-ac", "2", "-ar", "44100", str(stem)], check=True)
    assert app.invoke("test_allow_asset", {"path": str(stem)}) == {"ok": None}
    port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", app.run(f"return {SHELL}.assetUrl('/')")).group(1))

    slow = kind == "slow"
    peers = Peers(port, 40, slow)
    busy = None
    try:
        deadline = time.monotonic() + 10
        while peers.connected() < 32 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert peers.connected() >= 32, "the peers do not hold the slots"
        if not slow:
            busy = BusyProcessors()
        time.sleep(1.0)
        before = peers.connect_count()
        results = app.run(PLAY % {"plays": plays, "shell": SHELL, "path": json.dumps(str(stem))})
        held = peers.connected()
        turned_over = peers.connect_count() - before
    finally:
        if busy:
            busy.close()
        peers.close()
    for got in results:
        assert got["error"] is None, results
        assert got["playing"] >= 0.3, results
        # Crowded out, it would never play (15 s); the media pipeline's own
        # start takes seconds beside a second run of the whole suite.
        assert got["seconds"] < 10, results
    assert held >= 20, "the peers were no longer there"
    if not slow:
        assert turned_over > 40, "the silent peers did not come back as they were dropped"
