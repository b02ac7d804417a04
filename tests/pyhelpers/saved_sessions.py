# SPDX-License-Identifier: MIT
"""A History of many sessions, written straight into a jobs folder."""
import json
import os
import time
from pathlib import Path


def saved_sessions(jobs: Path, count: int, stems: dict, audio_format: str):
    """`count` sessions of the days before in the jobs folder, "Viejo 001"
    (an hour old) to the oldest. Each stem of `stems` ({name: file}) is a
    link to its file, named after the stem."""
    now = time.time()
    for i in range(1, count + 1):
        folder = jobs / f"Viejo-{i:03d}-0001"
        (folder / "stems").mkdir(parents=True)
        own = {}
        for name, path in stems.items():
            own[name] = str(folder / "stems" / f"{name}{Path(path).suffix}")
            os.link(path, own[name])
        manifest = folder / "manifest.json"
        manifest.write_text(json.dumps({"input": f"/music/Viejo {i:03d}.mp3", "format": audio_format,
                                        "model": "htdemucs", "stems": own}))
        os.utime(manifest, (now - 3600 * i, now - 3600 * i))
