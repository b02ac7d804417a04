# SPDX-License-Identifier: MIT
"""An engine folder whose worker is a stand-in, for the window suites that
need a separation running for as long as they like: the preflight answers
at once (a CPU engine that is ready), and a separation reports its progress
twice a second while a child of its own runs, as the worker's FFmpeg would,
until it is stopped. Each separation writes "<its id> <its child's id>" as
one line into the file `pids`."""
import os
import signal
from pathlib import Path

from processes import alive

SCRIPT = """#!/bin/sh
for arg in "$@"; do
  if [ "$arg" = --preflight ]; then
    echo '{{"stage":"preflight","device":"cpu","ffmpeg":true,"audio_separator":true}}'
    exit 0
  fi
done
sleep 600 &
echo "$$ $!" >> "{pids}"
echo '{{"stage":"init","pct":0,"message":"Preparando la separación"}}'
pct=1
while :; do
  echo "{{\\"stage\\":\\"separate\\",\\"pct\\":$pct,\\"message\\":\\"Separando las pistas\\"}}"
  [ $pct -lt 90 ] && pct=$((pct + 1))
  sleep 0.5
done
"""


class StandinEngine:
    def __init__(self, folder: Path):
        """The engine folder, its stand-in interpreter and a song for it
        (any file: the stand-in reads nothing)."""
        self.folder = folder
        (folder / "worker").mkdir(parents=True)
        (folder / "worker" / "separate.py").write_text("")
        self.pids = folder / "pids"
        self.python = folder / "python"
        self.python.write_text(SCRIPT.format(pids=self.pids))
        self.python.chmod(0o755)
        self.song = folder / "cancion.mp3"
        self.song.write_bytes(b"\0" * 1024)

    def env(self):
        """The app's variables that make it use this engine."""
        return {"TRAKO_KOVI_HOME": str(self.folder), "TRAKO_KOVI_PYTHON": str(self.python)}

    def request(self, **extra):
        """A start_separation request for the song."""
        return {"input": str(self.song), "format": "flac", "profile": "fast", **extra}

    def started(self):
        """(worker id, its child's id) of each separation started so far."""
        if not self.pids.exists():
            return []
        return [tuple(int(p) for p in line.split()) for line in self.pids.read_text().splitlines() if line.strip()]

    def running(self):
        """The processes of the separations that are still alive."""
        return [pid for pair in self.started() for pid in pair if alive(pid)]

    def kill_left(self):
        """After a test: ends, by id, what a failure left running."""
        for pid in self.running():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
