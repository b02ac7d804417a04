# SPDX-License-Identifier: MIT
"""The desktop's programs as a test sets them, whatever this machine has
installed: the system's data folders as they are (icons, themes, schemas,
the MIME database) but without their desktop entries, so that only the
entries a test writes into its home (~/.local/share/applications, with
~/.config/mimeapps.list) open addresses, links and folders. A machine
with a file manager then opens no folder, and one where the app is installed
hands no trakokovi: link to it, unless the test says so."""
import os
from pathlib import Path


def system_data_dirs() -> list[Path]:
    value = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share/:/usr/share/"
    return [Path(d) for d in value.split(":") if d]


def without_system_apps(folder: Path) -> dict:
    """The XDG_DATA_DIRS for a program's environment: each of the system's
    data folders mirrored in `folder` by links to all it holds but its
    desktop entries (its "applications" folder)."""
    mirrors = []
    for i, source in enumerate(system_data_dirs()):
        mirror = folder / str(i)
        mirror.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            for entry in source.iterdir():
                if entry.name != "applications" and not (mirror / entry.name).exists():
                    (mirror / entry.name).symlink_to(entry)
        mirrors.append(str(mirror))
    return {"XDG_DATA_DIRS": ":".join(mirrors)}
