# SPDX-License-Identifier: MIT
# Files whose names the app cannot take. One whose bytes are not UTF-8 (a
# path in the page is text), dropped on the real window or chosen in its
# open dialog, where it is listed: it is refused, and the page says why in
# Spanish. One named only ".mp3" (a hidden file with no extension to the
# system and the engine), dropped or chosen: refused, saying why.
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import HERE, SYSTEM_PYTHON, signed_in_home, windows_of, xdotool

NOT_UTF8 = ("No se pudo abrir el archivo: el nombre de «Canci\ufffdn latin1.mp3» no está en UTF-8 y la aplicación "
            "no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.")
BARE_EXTENSION = ("No se pudo abrir el archivo: el nombre de «.mp3» no tiene nada delante de la extensión y la "
                  "aplicación no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.")


def drop(app, path: Path):
    window = windows_of(app.process.pid, visible=True)[0]
    source = subprocess.run([SYSTEM_PYTHON, str(HERE / "drag_source.py"), path.as_uri(), window],
                            capture_output=True, text=True, timeout=60)
    assert source.returncode == 0, source.stderr


def refused_saying(app, said: str, name: str):
    """The page says `said` in its alert, and no song (`name`) was chosen."""
    app.wait_text(re.escape(said))
    assert app.run("return document.querySelector('[role=alert]')?.textContent ?? ''").startswith(said)
    rest = app.run(f"return document.querySelector('main').textContent.replace({json.dumps(said)}, '')")
    assert name not in rest and "Cambiar archivo" not in rest, "no song was chosen"
    assert app.find("[aria-label='Subir canción']", "Subir canción"), "the drop zone is still there"


def open_song_dialog(app):
    """Clicks the drop zone of the Separate screen; the open dialog's window."""
    app.click("[aria-label='Subir canción']", "Subir canción")
    deadline = time.monotonic() + 15
    dialog = []
    while not dialog and time.monotonic() < deadline:
        dialog = xdotool("search", "--onlyvisible", "--name", "^Abrir$")
        time.sleep(0.2)
    assert dialog, "the dialog did not open"
    time.sleep(0.8)  # the chooser fills its list after mapping
    subprocess.run(["xdotool", "windowactivate", "--sync", dialog[0]], timeout=20)
    return dialog[0]


def keys(*steps):
    for step in steps:
        subprocess.run(["xdotool", *step], timeout=30)
        time.sleep(0.5)


def to_folder(folder: Path):
    """Types the folder into the dialog's location field (its completion
    dropped) and goes there: the list shows the folder, its first file
    selected."""
    keys(("key", "ctrl+l"), ("type", "--delay", "40", f"{folder}/"), ("key", "Delete"), ("key", "Return"))


def test_a_dropped_file_whose_name_is_not_utf8_is_refused_saying_why(start_app, tmp_path):
    """A real drag of "Canción latin1.mp3" written in Latin-1: the page is
    told why it cannot take it, and no song is chosen."""
    app = start_app(home=signed_in_home(tmp_path / "home"))
    folder = tmp_path / "música"
    folder.mkdir()
    song = Path(os.fsdecode(bytes(folder) + b"/Canci\xf3n latin1.mp3"))
    song.write_bytes(b"ID3")
    app.wait_text("Sube una canción")
    drop(app, song)
    refused_saying(app, NOT_UTF8, "Canci\ufffdn latin1.mp3")


@pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is not installed")
def test_a_song_whose_name_is_not_utf8_is_listed_in_the_open_dialog_and_refused_saying_why(start_app, tmp_path):
    """The Separate screen's open dialog, with its audio and video filter,
    lists "Canción latin1.mp3" written in Latin-1 (GTK matches the filter's
    patterns against the name it shows, which ends in " (invalid
    encoding)") and not the text file beside it; chosen, it is refused."""
    app = start_app(home=signed_in_home(tmp_path / "home"))
    folder = tmp_path / "latin1"
    folder.mkdir()
    Path(os.fsdecode(bytes(folder) + b"/Canci\xf3n latin1.mp3")).write_bytes(b"ID3")
    (folder / "letra.txt").write_text("la la la")
    app.wait_text("Sube una canción")
    dialog = open_song_dialog(app)
    to_folder(folder)
    subprocess.run(["import", "-window", dialog, str(tmp_path / "dialog-latin1.png")], timeout=30)
    # The first file of the list, the only one the filter lets through, is selected: Enter takes it.
    keys(("key", "Return"))
    refused_saying(app, NOT_UTF8, "Canci\ufffdn latin1.mp3")


@pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is not installed")
def test_a_song_named_only_dot_mp3_is_refused_saying_why_dropped_or_chosen(start_app, tmp_path):
    """A good MP3 named ".mp3": dropped on the window, or typed into the
    open dialog, it is refused with the reason, not listed as an MP3 that
    the engine then cannot read."""
    app = start_app(home=signed_in_home(tmp_path / "home"))
    folder = tmp_path / "music"
    folder.mkdir()
    song = folder / ".mp3"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=220:duration=2", "-c:a", "libmp3lame", "-f", "mp3", str(song)],
                   check=True, timeout=60)
    app.wait_text("Sube una canción")
    drop(app, song)
    refused_saying(app, BARE_EXTENSION, ".mp3")
    app.click("[aria-label='Cerrar aviso']", "Cerrar aviso")
    open_song_dialog(app)
    keys(("key", "ctrl+l"), ("type", "--delay", "40", str(song)), ("key", "Return"))
    refused_saying(app, BARE_EXTENSION, ".mp3")
