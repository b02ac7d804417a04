# SPDX-License-Identifier: MIT
"""The engine set-up on an engine home that fills up, on a new user's road in
the real window: the engine home is a small tmpfs in a mount namespace of its
own (tests/pyhelpers/small_disk.py), large enough for the set-up's disk check,
filled while the engine package downloads so that the disk runs out in the
middle of its unpack. The verified package stays: once space is freed,
"Reintentar" unpacks it with no second download (the stand-in's request
log) and the set-up completes. A part file of the installed package, as a
quit between installed.json and its removal leaves it, is gone after the
next start."""
import json
import shutil
import zipfile
from pathlib import Path

import pytest

from conftest import DemoApp, Standin, wait_until
from small_disk import SmallDisk

# The set-up's disk check asks for the packages three times over and 512 MiB.
DISK = 800 << 20


@pytest.fixture
def standin(road, tmp_path):
    s = Standin(road, tmp_path / "service")
    yield s
    s.stop()


@pytest.fixture
def home(tmp_path):
    return tmp_path / "user"


@pytest.fixture
def disk(home):
    d = SmallDisk(home / "engine-home", DISK)
    yield d
    d.stop()


def engine_events(app, name):
    return [e for e in app.events("engine-progress") if e["file"] == name]


def test_a_full_engine_home_during_the_unpack_keeps_the_package_for_the_retry(road, standin, home, disk):
    engine = road["engine_package"]
    package = Path(road["shelf"]) / engine
    size = package.stat().st_size
    with zipfile.ZipFile(package) as z:
        unpacked = sum(i.file_size for i in z.infolist())
    # Slow enough that the disk is filled while the engine package comes.
    standin.set_file("downloads.json", {engine: ["throttle:8388608"]})

    app = DemoApp(road, home, standin, wrap=disk.wrap()).connect()
    try:
        app.wait_text("Inicia sesión")
        app.click("button", "^Continuar con Google$")
        app.wait_text("Preparando TRAKO")
        part = disk.view(app.engine_home / "downloads" / (engine + ".part"))
        got = wait_until("the engine package on its way", lambda: part.exists() and part.stat().st_size, 120,
                         interval=0.02, detail=lambda: app.text()[:2000])
        # Room for the rest of the package and half its unpacked files.
        disk.fill(size - got + unpacked // 2)
        error = app.wait_event("engine-progress", lambda e: e["state"] == "error", 180)
        assert error["file"] == engine, error
        assert [e["state"] for e in engine_events(app, engine)][-3:] == ["verifying", "unpacking", "error"]
        assert part.exists() and part.stat().st_size == size, "the verified package stays"
        assert not (disk.view(app.engine_home) / "engine").exists()
        app.screenshot("engine-full-disk-error")

        disk.unfill()
        app.click("button", "^Reintentar$")
        wait_until("the set-up to finish", lambda: app.run("return !!document.querySelector('nav.rail')"), 240,
                   detail=lambda: app.text()[:2000])
        status = app.ok("engine_status")
        assert status["installed"] is True and status["missing"] == [], status
        assert len(standin.requests("/files/" + engine)) == 1, "no second download of the engine package"
        assert not part.exists()
        installed = json.loads(disk.view(app.engine_home / "installed.json").read_text())
        assert sorted(installed["files"]) == sorted([engine, road["models_package"]])
    finally:
        app.stop()

    # A quit between installed.json and the part file's removal: the next
    # start removes the part file of the installed package.
    shutil.copyfile(package, part)
    again = DemoApp(road, home, standin, wrap=disk.wrap()).connect()
    try:
        wait_until("the part file to go", lambda: not part.exists(), 60, detail=lambda: again.log_text()[-2000:])
        assert "removed the part file of the installed package" in again.log_text()
        assert len(standin.requests("/files/" + engine)) == 1
        assert again.ok("engine_status")["installed"] is True
    finally:
        again.stop()
