# SPDX-License-Identifier: MIT
# The self-updater from the page: the service stand-in serves a release
# manifest and a ZIP archive signed with the minisign CLI; a newer signed
# release replaces the files of a temporary install and the app restarts
# into it with its arguments; a tampered archive, another key's signature
# and a version that is not newer change nothing on disk. A program whose
# install folder is read-only (a system package) never checks or installs:
# a forced update blocks it behind a gate whose one action opens the
# download page, and nothing goes into the recent errors.
import hashlib
import json
import os
import re
import shutil
import zipfile
from pathlib import Path

import pytest

from conftest import ENGINE_DIR, EXE, signed_in_home, wait_until
from window_app import SHELL
from update_release import NEW_VERSION, UpdateService, make_archive, make_keys, public_key, sign


def snapshot(folder: Path):
    out = {}
    for p in sorted(folder.rglob("*")):
        rel = str(p.relative_to(folder))
        out[rel] = "dir" if p.is_dir() else (hashlib.sha256(p.read_bytes()).hexdigest(), oct(p.stat().st_mode))
    return out


@pytest.fixture
def service(tmp_path):
    s = UpdateService(tmp_path / "service")
    yield s
    s.stop()


@pytest.fixture
def install(tmp_path):
    """A temporary install: a copy of the program in a folder of its own."""
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    shutil.copy2(EXE, prefix / "trako-kovi")
    return prefix


@pytest.fixture
def keys(tmp_path):
    return make_keys(tmp_path / "keys")


def start_installed(start_app, install, service, keys):
    return start_app(["--minimized"], exe=install / "trako-kovi",
                     extra_env={"TRAKO_API_BASE": service.base, "TRAKO_KOVI_TEST_UPDATER_KEY": public_key(keys)})


UPDATE = f"""
    const update = await {SHELL}.updater.check();
    if (!update) return {{ update }};
    const events = [];
    try {{
      await update.downloadAndInstall((e) => events.push(e));
      return {{ update, events }};
    }} catch (error) {{
      return {{ update, events, error: String(error) }};
    }}"""


def test_a_newer_signed_release_installs_and_the_app_restarts_into_it(start_app, install, service, keys, tmp_path):
    archive = tmp_path / f"trako-kovi-{NEW_VERSION}.zip"
    make_archive(archive, NEW_VERSION)
    service.offer(NEW_VERSION, archive, sign(keys, archive))
    old = (install / "trako-kovi").stat()
    app = start_installed(start_app, install, service, keys)

    got = app.run(UPDATE)
    assert "error" not in got, got
    assert got["update"] == {"version": NEW_VERSION, "currentVersion": "0.2.2", "date": "2026-12-01T00:00:00Z",
                             "body": "Mejoras"}
    events = got["events"]
    size = archive.stat().st_size
    assert events[0] == {"event": "Started", "data": {"contentLength": size}}
    assert sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress") == size
    assert events[-1] == {"event": "Finished"}

    # The files are in place, whole, with their modes; no temporary is left.
    program = install / "trako-kovi"
    assert program.read_text() == zipfile.ZipFile(archive).read("trako-kovi").decode()
    assert program.stat().st_mode & 0o777 == 0o755 and program.stat().st_ino != old.st_ino
    assert (install / "share/trako-kovi/VERSION").read_text() == NEW_VERSION + "\n"
    assert sorted(p.name for p in install.iterdir()) == ["share", "trako-kovi"]
    assert app.process.poll() is None, "the old run goes on until the restart"

    # The run ends in the restart: no answer comes back.
    app.send(f"await {SHELL}.restart(); return true")
    assert app.process.wait(timeout=20) == 0
    assert (install / "restarted.txt").read_text() == f"{NEW_VERSION}\n--minimized\n"
    assert not (app.data_dir / "mcp-bridge.json").exists()


@pytest.mark.parametrize("case", ["tampered", "wrong_key", "older", "same"])
def test_refused_releases_change_nothing(start_app, install, service, keys, tmp_path, case):
    version = {"older": "0.2.1", "same": "0.2.2"}.get(case, NEW_VERSION)
    archive = tmp_path / f"trako-kovi-{version}.zip"
    make_archive(archive, version)
    signature = sign(make_keys(tmp_path / "other") if case == "wrong_key" else keys, archive)
    if case == "tampered":
        data = bytearray(archive.read_bytes())
        data[len(data) // 2] ^= 0x01
        archive.write_bytes(bytes(data))
    service.offer(version, archive, signature)
    before = snapshot(install)
    app = start_installed(start_app, install, service, keys)

    got = app.run(UPDATE)
    if case in ("older", "same"):
        assert got == {"update": None}
    else:
        assert got["update"]["version"] == NEW_VERSION
        # Spanish, with the signature library's own words after it.
        assert "la firma de la actualización no es válida: " in got["error"], got
        assert {"event": "Finished"} not in got["events"]
        # Nothing was kept for a later install either.
        refused = app.run(f"try {{ await {SHELL}.updater.install(); return 'installed'; }} "
                          f"catch (e) {{ return String(e); }}")
        assert refused != "installed"
    assert snapshot(install) == before
    assert app.process.poll() is None
    if case in ("tampered", "wrong_key"):
        # The page's own start-up check met the same release: what it records
        # for a problem report is Spanish too.
        def updater_errors():
            account = json.loads((app.data_dir / "account.json").read_text())
            return [e.split("] ", 1)[1] for e in account.get("recent_errors", []) if "actualizador" in e]
        recorded = wait_until("the updater's recent error", updater_errors, 30, app.log_text)
        spanish = re.compile(r"actualizador: no se pudo (instalar 0\.3\.0|comprobar): "
                             r"(la firma de la actualización no es válida: \S.*|ya hay una actualización en curso)$")
        assert all(spanish.match(e) for e in recorded), recorded


# Mounts the install folder read-only over itself, then runs the program in it.
READ_ONLY_INSTALL = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" "$3"'


def recording_browser(home: Path) -> Path:
    """The home's default handler of https links: a stand-in that writes
    each address it is given as a line of the file it answers, and its
    GLIBC_TUNABLES beside it in "opened.env"."""
    opened = home / "opened.txt"
    browser = home / "browser.sh"
    browser.write_text(f"#!/bin/sh\nprintf '%s\\n' \"${{GLIBC_TUNABLES-unset}}\" >> '{home / 'opened.env'}'\n"
                       f"printf '%s\\n' \"$1\" >> '{opened}'\n")
    browser.chmod(0o755)
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    (apps / "recording-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recording browser\n"
        f"Exec={browser} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n")
    (home / ".config").mkdir(exist_ok=True)
    (home / ".config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n")
    return opened


def start_read_only_install(start_app, service, tmp_path, policy, extra_env=None):
    """The program in a read-only install folder, as a system package is for
    its users (root and unshare, or the test skips), signed in, the service
    answering `policy`, https links opened by the recording browser. Returns
    the app, its home and the browser's record."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a read-only mount of the install folder needs root and unshare")
    folder = tmp_path / "usr" / "lib" / "trako-kovi"
    folder.mkdir(parents=True)
    shutil.copy2(EXE, folder / "trako-kovi-test")
    (service.dir / "replies.json").write_text(json.dumps({"/trako/app-version": {"status": 200, "body": json.dumps(
        policy)}}))
    home = signed_in_home(tmp_path / "home")
    opened = recording_browser(home)
    app = start_app(["--mount", "--", "sh", "-c", READ_ONLY_INSTALL, "sh", str(folder),
                     str(folder / "trako-kovi-test")], home=home, exe=shutil.which("unshare"),
                    extra_env={"TRAKO_API_BASE": service.base, "TRAKO_KOVI_HOME": str(ENGINE_DIR),
                               **(extra_env or {})})
    return app, home, opened


def test_a_read_only_install_offers_the_download_page_when_an_update_is_forced(start_app, service, tmp_path):
    """As a system package is for its users: the install folder on a
    read-only mount, in a mount namespace of the app's own (root, unshare)."""
    download = "https://kovidj.com/trako/descargar"
    app, home, opened = start_read_only_install(start_app, service, tmp_path, {
        "minimum_version": "0.3.0", "latest_version": "0.3.1", "download_url": download})

    gate = "document.querySelector('.update-gate')"
    wait_until("the gate", lambda: app.run(f"return !!{gate}?.open"), 30, app.text)
    shown = app.run(f"""const g = {gate};
        return {{heading: g.querySelector('h2').textContent, copy: g.querySelector('.dialog-copy').textContent,
                 buttons: [...g.querySelectorAll('button')].map((b) => b.textContent),
                 focused: document.activeElement.textContent}};""")
    assert shown == {
        "heading": "Actualiza TRAKO para seguir",
        "copy": "Esta versión ya no se puede usar. Se instaló con el gestor de paquetes del sistema, así que TRAKO no "
                "puede actualizarse sola: instala la versión 0.3.1 desde su página de descarga.",
        "buttons": ["Descargar la versión 0.3.1"],
        "focused": "Descargar la versión 0.3.1",
    }
    app.click(".update-gate button", r"^Descargar la versión 0\.3\.1$")
    wait_until("the download page opened", lambda: opened.is_file() and opened.read_text() == download + "\n", 30,
               app.log_text)
    # The browser gets the user's environment, not the web view's heap settings.
    assert (home / "opened.env").read_text() == os.environ.get("GLIBC_TUNABLES", "unset") + "\n"
    # Still blocked, never an install that cannot succeed, and nothing recorded as an error.
    assert app.run(f"return !!{gate}?.open") is True
    assert "No se pudo instalar" not in app.text()
    assert ("GET", "/trako/app-update/latest.json") not in service.requests()
    account = json.loads((app.data_dir / "account.json").read_text())
    assert [e for e in account.get("recent_errors", []) if "actualizador" in e] == []
    assert app.log_text().count("installed by the system's package manager") == 1, app.log_text()


def test_a_read_only_install_tells_of_a_newer_version_and_its_settings_say_how_it_updates(start_app, service,
                                                                                        tmp_path):
    """A system package with a newer version out and none forced: a notice
    that does not block says so and opens the download page; the settings
    say that the system's package manager updates it, and their check finds
    the newer version. The user's own GLIBC_TUNABLES, the web view's very
    settings, reaches the browser it opens whole."""
    download = "https://kovidj.com/trako/descargar"
    users_tunables = "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2"
    app, home, opened = start_read_only_install(start_app, service, tmp_path, {
        "minimum_version": "0.2.0", "latest_version": "0.3.1", "download_url": download},
        {"GLIBC_TUNABLES": users_tunables})

    notice = ("Hay una versión nueva de TRAKO (0.3.1). Esta instalación se actualiza con el gestor de paquetes del "
              "sistema: instálala con él o descárgala desde su página.")
    app.wait_text(re.escape(notice))
    assert app.run("return !!document.querySelector('.update-gate')") is False, "nothing blocks"
    app.click(".notice button", r"^Página de descarga$")
    wait_until("the download page opened", lambda: opened.is_file() and opened.read_text() == download + "\n", 30,
               app.log_text)
    assert (home / "opened.env").read_text() == users_tunables + "\n"

    app.click("nav.rail button", r"^Ajustes$")
    app.click(".settings-nav button", r"^Acerca de TRAKO$")
    app.wait_text(re.escape("TRAKO se instaló con el gestor de paquetes del sistema, que es el que la actualiza. "
                            "Aquí puedes ver si hay una versión nueva."))
    assert "TRAKO se actualiza sola" not in app.text()
    app.click(".settings-dialog button", r"^Buscar actualizaciones$")
    app.wait_text(re.escape("Hay una versión nueva (0.3.1). Instálala con el gestor de paquetes del sistema o "
                            "descárgala desde su página."))
    assert ("GET", "/trako/app-update/latest.json") not in service.requests()
    account = json.loads((app.data_dir / "account.json").read_text())
    assert [e for e in account.get("recent_errors", []) if "actualizador" in e] == []
