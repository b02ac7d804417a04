# SPDX-License-Identifier: MIT
# The open dialog of the real window starts where the page asks: a folder,
# or a file selected in its folder. The keys are typed into the dialog with
# xdotool, as a user would. Where the desktop's portal should show the file
# chooser (GTK_USE_PORTAL=1) but cannot, the page says so in Spanish rather
# than taking it for a cancel.
import json
import shutil
import subprocess
import time

import pytest

from conftest import HERE, SYSTEM_PYTHON, signed_in_home, wait_until, xdotool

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


NO_CHOOSER = ("No se pudo abrir el archivo: el selector de archivos del escritorio no está disponible "
              "(xdg-desktop-portal no responde).")


@pytest.fixture
def portal_without_chooser():
    process = subprocess.Popen([SYSTEM_PYTHON, str(HERE / "fake_portal.py")], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    yield
    process.terminate()
    process.wait(timeout=10)


@pytest.mark.parametrize("portal", ["none", "without a file chooser"])
def test_a_portal_that_cannot_show_the_file_chooser_is_said_in_spanish(start_app, tmp_path, request, portal):
    if portal != "none":
        request.getfixturevalue("portal_without_chooser")
    app = start_app(home=signed_in_home(tmp_path / "home"), extra_env={"GTK_USE_PORTAL": "1"})
    app.click("button", "^Subir canción$")
    alert = wait_until("the alert", lambda: app.run(
        "return document.querySelector('[role=alert]')?.textContent ?? null"), 30, detail=lambda: app.log_text())
    assert NO_CHOOSER in alert
    assert "the portal's file chooser cannot open" in app.log_text()


def test_a_folder_chooser_without_its_portal_is_gtks_own(start_app, tmp_path):
    """GTK shows its own chooser for a folder when the portal does not answer."""
    app = start_app(home=signed_in_home(tmp_path / "home"), extra_env={"GTK_USE_PORTAL": "1"})
    app.click("button", "^Elegir carpeta$")
    chooser = wait_until("the folder chooser", lambda: xdotool("search", "--onlyvisible", "--name",
                                                               "^Elegir carpeta de canciones$"), 30)
    subprocess.run(["xdotool", "windowactivate", "--sync", chooser[0]], timeout=20)
    subprocess.run(["xdotool", "key", "Escape"], timeout=20)
    wait_until("the chooser to close", lambda: not xdotool("search", "--onlyvisible", "--name",
                                                           "^Elegir carpeta de canciones$"), 30)
    assert app.run("return document.querySelector('[role=alert]')?.textContent ?? null") is None
