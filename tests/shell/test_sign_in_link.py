# SPDX-License-Identifier: MIT
"""Browser sign-in on a desktop that cannot hand the trakokovi: link back to
the app: the waiting screen says so at once and names the way forward, in
Spanish; where the desktop can, it says nothing of it. The desktop's
programs are the test's own (tests/pyhelpers/desktop_apps.py): a stand-in
browser that only notes the address it was given, and the app's desktop
entry as each case has it, with or without the MIME cache that
desktop-file-utils writes."""
import json
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import EXE, SHELL, wait_until
from desktop_apps import without_system_apps

APP_ID = "com.kovidj.trakokovi"
NOT_INDEXED = ("El navegador no podrá devolverte a TRAKO: este sistema no tiene registrado ningún programa para los "
               "enlaces «trakokovi:». Instala el paquete desktop-file-utils (sudo apt install desktop-file-utils) y "
               "pulsa «Abrir el navegador otra vez».")
NOT_INSTALLED = ("El navegador no podrá devolverte a TRAKO: ningún programa de este sistema abre los enlaces "
                 "«trakokovi:», porque esta copia de TRAKO no está instalada. Instálala con su paquete (.deb) e inicia "
                 "sesión desde la aplicación instalada.")


def desktop(home: Path, app_entry: bool, indexed: bool):
    """The home's programs: the stand-in browser as the default for http and
    https, and the app's entry for the scheme when `app_entry`; `indexed`
    writes the MIME cache of those entries."""
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    browser = home / "browser"
    browser.write_text('#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/browser.log"\n')
    browser.chmod(0o755)
    (apps / "browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
        f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    if app_entry:
        (apps / f"{APP_ID}.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=TRAKO KOVI DJ\nNoDisplay=true\n"
            f"Exec={EXE} %u\nMimeType=x-scheme-handler/trakokovi;\n")
    (home / ".config").mkdir()
    (home / ".config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=browser.desktop\nx-scheme-handler/https=browser.desktop\n")
    if indexed:
        subprocess.run(["update-desktop-database", str(apps)], check=True)


@pytest.mark.parametrize("app_entry, indexed, said", [
    # The .deb installed without the packages it recommends: its entry, but
    # no MIME cache names it.
    (True, False, NOT_INDEXED),
    # A copy run from where it was built, never installed.
    (False, False, NOT_INSTALLED),
    (True, True, None),
], ids=["entry-without-cache", "no-entry", "entry-in-the-cache"])
def test_the_sign_in_says_when_the_browser_cannot_come_back(start_app, tmp_path, app_entry, indexed, said):
    if indexed and not shutil.which("update-desktop-database"):
        pytest.skip("desktop-file-utils is not installed")
    home = tmp_path / "home"
    desktop(home, app_entry, indexed)
    app = start_app(home=home, extra_env={**without_system_apps(tmp_path / "share"), "XDG_CONFIG_HOME": None,
                                          "TRAKO_API_BASE": "http://127.0.0.1:9"})
    app.run(f"""
        globalThis.__logins = [];
        await {SHELL}.listen('account-login', (p) => globalThis.__logins.push(p));
        return true;""")
    app.click("button", "^Continuar con Google$")
    browsed = home / "browser.log"
    opened = wait_until("the browser", lambda: browsed.exists() and browsed.read_text(), 30, app.log_text)
    assert "/auth/google/start?app=trako&challenge=" in opened
    waiting = wait_until("the waiting event", lambda: app.run("return globalThis.__logins"), 30, app.log_text)
    assert waiting[0]["status"] == "waiting", waiting
    alert = ".auth-card [role=alert]"
    if said is None:
        # Drawn once the event is in: nothing to tell.
        assert app.run("await new Promise((r) => requestAnimationFrame(() => r())); "
                       f"return document.querySelectorAll({json.dumps(alert)}).length") == 0
        assert "linkProblem" not in waiting[0]
        return
    shown = wait_until("the sentence", lambda: app.find(alert, "."), 10, lambda: app.text()[:2000])
    assert shown["name"] == said
    assert app.find("h2", "^Termina en tu navegador$"), "the sign-in goes on waiting"
