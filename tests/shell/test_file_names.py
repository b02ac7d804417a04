# SPDX-License-Identifier: MIT
# A file whose name the app cannot carry: its bytes are not UTF-8, and a path
# in the page is text. Dropped on the real window, it is refused, and the page
# says why in Spanish.
import json
import os
import re
import subprocess
from pathlib import Path

from conftest import HERE, SYSTEM_PYTHON, signed_in_home, windows_of


def test_a_dropped_file_whose_name_is_not_utf8_is_refused_saying_why(start_app, tmp_path):
    """A real drag of "Canción latin1.mp3" written in Latin-1: the page is
    told why it cannot take it, and no song is chosen."""
    app = start_app(home=signed_in_home(tmp_path / "home"))
    folder = tmp_path / "música"
    folder.mkdir()
    song = Path(os.fsdecode(bytes(folder) + b"/Canci\xf3n latin1.mp3"))
    song.write_bytes(b"ID3")
    app.wait_text("Sube una canción")
    window = windows_of(app.process.pid, visible=True)[0]
    source = subprocess.run([SYSTEM_PYTHON, str(HERE / "drag_source.py"), song.as_uri(), window],
                            capture_output=True, text=True, timeout=60)
    assert source.returncode == 0, source.stderr
    said = ("No se pudo abrir el archivo: el nombre de «Canci\ufffdn latin1.mp3» no está en UTF-8 y la aplicación "
            "no puede usarlo. Cámbiale el nombre y vuelve a intentarlo.")
    app.wait_text(re.escape(said))
    assert app.run("return document.querySelector('[role=alert]')?.textContent ?? ''").startswith(said)
    assert "Canci\ufffdn latin1.mp3" not in app.run("return document.querySelector('main').textContent.replace("
                                                    f"{json.dumps(said)}, '')"), "no song was chosen"
