# SPDX-License-Identifier: MIT
"""A desktop's tray host on the session bus (tests/shell/fake_watcher.py, on
Debian's python3): takes the app's tray item registration and clicks its
menu."""
import json
import subprocess
from pathlib import Path

from waiting import wait_until

SYSTEM_PYTHON = "/usr/bin/python3"
WATCHER = str(Path(__file__).resolve().parents[1] / "shell" / "fake_watcher.py")


class TrayHost:
    def __init__(self, folder: Path):
        self.registrations = folder / "registrations.jsonl"
        self.process = subprocess.Popen([SYSTEM_PYTHON, WATCHER, "serve", str(self.registrations)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def item(self, timeout=20):
        return wait_until("the tray item", lambda: self.registrations.exists() and self.registrations.read_text()
                          .strip() and json.loads(self.registrations.read_text().splitlines()[-1]), timeout)

    def call(self, op, *args):
        item = self.item()
        r = subprocess.run([SYSTEM_PYTHON, WATCHER, op, item["sender"], item["path"], *args],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            # A loaded machine may not run its quit in time: nothing is left to wait for.
            self.process.kill()
            self.process.wait(timeout=30)
