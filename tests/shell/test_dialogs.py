# SPDX-License-Identifier: MIT
# The open dialog of the real window starts where the page asks: a folder,
# or a file selected in its folder. The keys are typed into the dialog with
# xdotool, as a user would.
import json
import shutil
import subprocess
import time

import pytest

from conftest import xdotool

SHELL = "globalThis.__TRAKO_KOVI_SHELL__"


def open_and_answer(app, options, keys):
    app.run(f"""
        globalThis.__picked = undefined;
        {SHELL}.openDialog({json.dumps(options)}).then((p) => {{ globalThis.__picked = p; }},
                                                      (e) => {{ globalThis.__picked = 'error: ' + e; }});
        return true;""")
    deadline = time.monotonic() + 15
    dialog = []
    while not dialog and time.monotonic() < deadline:
        dialog = xdotool("search", "--onlyvisible", "--name", options["title"])
        time.sleep(0.2)
    assert dialog, "the dialog did not open"
    time.sleep(0.8)  # the chooser fills its list after mapping
    subprocess.run(["xdotool", "windowactivate", "--sync", dialog[0]], timeout=20)
    for step in keys:
        subprocess.run(["xdotool", *step], timeout=20)
        time.sleep(0.4)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        picked = app.run("return globalThis.__picked === undefined ? '__pending' : globalThis.__picked")
        if picked != "__pending":
            return picked
        time.sleep(0.2)
    pytest.fail("the dialog gave no answer")


@pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is not installed")
def test_the_open_dialog_starts_in_the_default_folder_or_on_the_default_file(start_app, tmp_path):
    app = start_app()
    music = tmp_path / "música"
    music.mkdir()
    (music / "pick me.wav").write_bytes(b"RIFF")
    chosen = music / "chosen.wav"
    chosen.write_bytes(b"RIFF")

    # A folder: a name typed alone is taken from that folder.
    picked = open_and_answer(app, {"title": "Elegir canción A", "defaultPath": str(music)},
                             [("type", "--delay", "60", "pick me.wav"), ("key", "Return")])
    assert picked == str(music / "pick me.wav")

    # A file: it is the selection, so accepting takes it.
    picked = open_and_answer(app, {"title": "Elegir canción B", "defaultPath": str(chosen)}, [("key", "Return")])
    assert picked == str(chosen)
