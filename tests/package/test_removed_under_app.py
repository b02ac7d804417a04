# SPDX-License-Identifier: MIT
# The package removed or updated under a running app: the installed layout
# (`cmake --install --strip` in a temporary prefix) with the test build of
# the program beside the installed one, its worker run by the worker's
# interpreter. The engine check answers with the installed modules; once
# the engine's launcher is gone, the check and a separation say in Spanish
# that the app was removed or updated and must be started again.
import shutil
import time

from build_tree import BUILD
from conftest import wait_until
from window_app import WindowApp, program_with_hooks

GONE = "TRAKO se desinstaló o se actualizó mientras estaba abierta. Ciérrala y vuelve a abrirla."


def worker_python() -> str:
    """The worker environment's interpreter, the one the build configured."""
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("WORKER_PYTHON:"):
            return line.split("=", 1)[1]
    raise AssertionError("the build names no worker interpreter")


def test_a_launcher_removed_under_the_running_app_is_named_in_spanish(prefix, tmp_path):
    install = tmp_path / "prefix"
    shutil.copytree(prefix, install, symlinks=True)
    folder = install / "lib" / "trako-kovi"
    shutil.copy2(program_with_hooks(BUILD / "trako-kovi"), folder / "trako-kovi-test")
    launcher = folder / "engine" / "worker" / "separate.py"
    song = tmp_path / "music" / "Corta.wav"
    song.parent.mkdir()
    song.write_bytes(b"RIFF")
    home = tmp_path / "home"
    home.mkdir()
    app = WindowApp(folder / "trako-kovi-test", home, ["--minimized"],
                    {"TRAKO_KOVI_PYTHON": worker_python(), "TRAKO_ENGINE_HOME": str(tmp_path / "engine-home"),
                     "PYTHONDONTWRITEBYTECODE": "1"})
    try:
        app.open_driver(time.monotonic() + 60)
        # The root's first stage on the page is the sign that the app's own page loaded.
        wait_until("the page", lambda: app.run("return document.readyState === 'complete' && "
                                               "!!document.querySelector('#root > *')"), 60, app.log_text)
        ready = app.invoke("detect_tools")
        assert ready["ok"]["message"].startswith("Listo"), ready
        assert ready["ok"]["worker"] is True

        launcher.unlink()
        checked = app.invoke("detect_tools")
        assert checked["ok"]["message"] == GONE, checked
        started = app.invoke("start_separation", {"request": {"input": str(song), "profile": "fast"}})
        assert started == {"error": GONE}
        assert list((tmp_path / "engine-home" / "jobs").glob("*")) == []
    finally:
        app.stop()
