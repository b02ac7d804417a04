# SPDX-License-Identifier: MIT
# Local processes that crowd the asset server cannot stop the page's media:
# forty peers without the secret, each sending a byte every 20 s and
# connecting again as soon as they are dropped, and a stem still plays in the
# window's audio element within a few seconds.
import json
import re
import socket
import subprocess
import threading
import time

from conftest import App
from window_app import SHELL


class SlowPeers:
    """`count` peers of the asset server's port, each on a thread of its own."""

    def __init__(self, port, count):
        self.port = port
        self.stop = threading.Event()
        self.open = set()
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
            try:
                while not self.stop.is_set():
                    s.sendall(b"G")
                    s.settimeout(20)
                    try:
                        if s.recv(1024) == b"":
                            break  # dropped by the server
                    except socket.timeout:
                        continue  # twenty seconds on: the next byte
            except OSError:
                pass
            finally:
                with self.lock:
                    self.open.discard(i)
                s.close()
            self.stop.wait(0.2)

    def connected(self):
        with self.lock:
            return len(self.open)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def test_a_stem_plays_while_forty_slow_peers_crowd_the_asset_server(start_app, tmp_path):
    app: App = start_app()
    stem = tmp_path / "vocals.flac"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=4", "-ac", "2", "-ar", "44100", str(stem)], check=True)
    assert app.invoke("test_allow_asset", {"path": str(stem)}) == {"ok": None}
    port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", app.run(f"return {SHELL}.assetUrl('/')")).group(1))

    peers = SlowPeers(port, 40)
    try:
        deadline = time.monotonic() + 10
        while peers.connected() < 32 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert peers.connected() >= 32, "the peers do not hold the slots"
        time.sleep(1.0)
        got = app.run(f"""
            const audio = new Audio();
            audio.crossOrigin = 'anonymous';
            audio.muted = true;
            const started = performance.now();
            audio.src = {SHELL}.assetUrl({json.dumps(str(stem))});
            try {{
              await audio.play();
              while (audio.currentTime < 0.3 && performance.now() - started < 15000)
                await new Promise((r) => setTimeout(r, 50));
            }} catch (e) {{
              return {{ error: e.name + ': ' + e.message }};
            }}
            audio.pause();
            return {{ playing: audio.currentTime, seconds: (performance.now() - started) / 1000,
                      error: audio.error && audio.error.message }};""")
        held = peers.connected()
    finally:
        peers.close()
    assert got.get("error") is None, got
    assert got["playing"] >= 0.3, got
    assert got["seconds"] < 5, got
    assert held >= 20, "the peers were no longer there"
