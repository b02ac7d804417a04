# SPDX-License-Identifier: MIT
"""`make run` starts build/trako-kovi, the program with the real catalog key
and service address: its window opens with the page, on a fresh home."""
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ARTIFACTS, wait_until, xdotool

PROGRAM = os.environ.get("TRAKO_KOVI_EXE", "")


@pytest.mark.skipif(not PROGRAM, reason="TRAKO_KOVI_EXE is not set")
def test_the_program_of_make_run_opens_its_window(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1",
               NO_AT_BRIDGE="1")
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "TRAKO_API_BASE", "TRAKO_KOVI_HOME", "TRAKO_ENGINE_HOME"):
        env.pop(name, None)
    with open(tmp_path / "app.log", "wb") as log:
        app = subprocess.Popen([PROGRAM], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            window = wait_until("the window", lambda: xdotool("search", "--onlyvisible", "--pid", str(app.pid),
                                                                "--name", "TRAKO KOVI DJ"), 40)
            assert len(window) == 1
            time.sleep(2.0)  # the page paints
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            subprocess.run(["import", "-window", "root", str(ARTIFACTS / "00-make-run.png")], capture_output=True,
                           timeout=30)
            assert app.poll() is None
            # The program found the development engine beside it.
            assert f"engine in {Path(PROGRAM).parent / 'engine'}" in (tmp_path / "app.log").read_text()
        finally:
            app.terminate()
            app.wait(timeout=20)
    assert app.returncode == 0
