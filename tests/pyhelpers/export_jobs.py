# SPDX-License-Identifier: MIT
"""What the tests that quit or kill the app during an export share: a job
whose stems are long enough that an export runs for many seconds, written
by FFmpeg in about a second, the entries an export leaves in a job folder,
and the FFmpeg processes writing into one."""
import json
import os
import signal
import subprocess
from pathlib import Path

from processes import state_and_parent
from waiting import wait_for

# A 20-minute song: a muted region makes the export's FFmpeg evaluate an
# expression per sample, so the MP3 mix takes far longer than any test waits.
LONG_SECONDS = 20 * 60


def write_long_job(ffmpeg, folder: Path, seconds=LONG_SECONDS):
    """A job folder with two stems of `seconds` of silence (FLAC, small and
    quick to write) and a one-second "other" stem; its stems by name."""
    (folder / "stems").mkdir(parents=True)
    stems = {name: folder / "stems" / f"{name}.flac" for name in ("vocals", "drums", "other")}
    subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t",
                    str(seconds), stems["vocals"]], check=True, timeout=120)
    subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=f=440:d=1:r=44100", "-ac", "2",
                    stems["other"]], check=True, timeout=120)
    os.link(stems["vocals"], stems["drums"])
    manifest = {"input": "/music/larga.mp3", "format": "flac", "model": "htdemucs",
                "stems": {name: str(path) for name, path in stems.items()}}
    (folder / "manifest.json").write_text(json.dumps(manifest))
    return {name: str(path) for name, path in stems.items()}


def long_mix_request(folder: Path, stems, label="larga"):
    """An MP3 mix of the two long stems, one with a muted region."""
    return {"outputDir": str(folder), "format": "mp3", "label": label,
            "stems": [{"path": stems["vocals"], "gain": 1},
                      {"path": stems["drums"], "gain": 0.5, "silences": [{"start": 10, "end": 12}]}]}


def export_entries(folder: Path):
    """The job folder's entries besides what the worker wrote."""
    return {p.name for p in folder.iterdir()} - {"manifest.json", "stems"}


def ffmpeg_writing_into(folder: Path):
    """The ids of the FFmpeg processes whose arguments name a file in
    `folder` or that hold one open (the file an export writes is handed over
    as a descriptor)."""
    prefix = str(folder).encode() + b"/"
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if not argv or not argv[0].endswith(b"ffmpeg"):
            continue
        if any(a.startswith(prefix) for a in argv[1:]) or holds_open(entry, prefix):
            if not has_ended(int(entry.name)):
                pids.append(int(entry.name))
    return pids


def holds_open(process: Path, prefix: bytes):
    """Whether the process has a file under `prefix` open."""
    try:
        fds = list((process / "fd").iterdir())
    except OSError:
        return False
    for fd in fds:
        try:
            if os.fsencode(os.readlink(fd)).startswith(prefix):
                return True
        except OSError:
            pass
    return False


def stop_ffmpeg_writing_into(folder: Path):
    """After a test: ends an FFmpeg that a failure left running, by its id."""
    for pid in ffmpeg_writing_into(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def has_ended(pid):
    """Gone, or a zombie whose files are closed: FFmpeg's main thread turns
    zombie before its other threads have ended, and their files are shared,
    so the zombie must be its last thread."""
    found = state_and_parent(pid)
    try:
        return found is None or (found[0] == "Z" and len(os.listdir(f"/proc/{pid}/task")) <= 1)
    except OSError:
        return True


def wait_for_export_in(folder: Path, known=frozenset()):
    """Waits until an export's FFmpeg writes its hidden file into `folder`
    (beside the claimed name and the export's lock record); the three names."""
    def started():
        new = export_entries(folder) - set(known)
        written = [n for n in new if n.startswith(".") and ".part." in n]
        return (len(new) == 3 and written and (folder / written[0]).stat().st_size > 0
                and ffmpeg_writing_into(folder))
    wait_for(started, 30, "the export's FFmpeg to write")
    return export_entries(folder) - set(known)
