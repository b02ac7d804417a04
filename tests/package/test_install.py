# SPDX-License-Identifier: MIT
# The shipped program carries no test hooks: started with every hook
# variable set, it opens no page-driver socket, does not exit at its first
# paint, and refuses an update signed with the key the updater-key variable
# names. The .deb installs with dpkg on a clean Debian 12 system, what it
# depends on and recommends from packages downloaded when that system was
# made, with no network; its program starts there, its desktop entry
# validates, browser sign-in comes back to it through a trakokovi: link, and
# dpkg -r removes it. A dependency missing from those packages is named.
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from build_tree import TOP
from conftest import WINDOW, DebianSystem, wait_until, xdotool
from update_release import NEW_VERSION, UpdateService, make_archive, make_keys, public_key, sign

BROWSER = TOP / "tests" / "fixtures" / "demo" / "browser.py"

# Names that only the test hooks use: variables and command rows.
HOOK_NAMES = (b"TRAKO_KOVI_TEST_HOOKS", b"TRAKO_KOVI_PAGE_DRIVER", b"TRAKO_KOVI_FIRST_PAINT",
              b"TRAKO_KOVI_TEST_UPDATER_KEY", b"test_allow_asset", b"test_set_worker_pid", b"test_tray_job")


def files_of(folder: Path):
    """Every file under `folder` as its identity: a replaced file differs."""
    out = {}
    for p in sorted(folder.rglob("*")):
        st = p.lstat()
        out[str(p.relative_to(folder))] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_mode)
    return out


def interfaces(system: DebianSystem) -> list[str]:
    """The network interfaces that the system's package steps see."""
    lines = system.run("cat", "/proc/net/dev").stdout.splitlines()[2:]
    return [line.split(":")[0].strip() for line in lines]


def desktop_env(home: Path, service: UpdateService, **extra) -> dict:
    """The program's environment on this display and session bus, with the
    web service's stand-in."""
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "DISPLAY": os.environ["DISPLAY"],
           "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1",
           "TRAKO_API_BASE": service.base, **extra}
    for name in ("XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def end_through_the_window(app: subprocess.Popen, window: str, detail):
    """SIGTERM to the window's process: the program ends with status 0."""
    os.kill(int(xdotool("getwindowpid", window)[0]), signal.SIGTERM)
    assert app.wait(timeout=20) == 0, detail()


def check_ignores_test_hooks(command, home: Path, install_dir: Path, work: Path, system_package=False):
    """Starts the program (`command` gives its command line for its
    environment) with every test-hook variable set and a service offering a
    newer release signed with the hook variable's key. `system_package`: the
    program's user cannot write its install (the .deb run by an ordinary
    user), so it never checks for updates."""
    keys = make_keys(work / "keys")
    archive = work / f"trako-kovi-{NEW_VERSION}.zip"
    make_archive(archive, NEW_VERSION)
    service = UpdateService(work / "service")
    service.offer(NEW_VERSION, archive, sign(keys, archive))
    driver = home / "driver.sock"
    env = desktop_env(home, service, TRAKO_KOVI_TEST_HOOKS="1", TRAKO_KOVI_PAGE_DRIVER=str(driver),
                      TRAKO_KOVI_FIRST_PAINT="exit", TRAKO_KOVI_TEST_UPDATER_KEY=public_key(keys))
    before = files_of(install_dir)
    log_path = work / "app.log"
    with open(log_path, "wb") as log:
        app = subprocess.Popen(command(env), env=env, stdout=log, stderr=subprocess.STDOUT)
    log_text = lambda: log_path.read_text(errors="replace")  # noqa: E731
    try:
        window = wait_until("the window", lambda: xdotool("search", "--onlyvisible", "--name", WINDOW), 60,
                            log_text)
        if system_package:
            # Up, and leaving updates to the system's package manager.
            wait_until("the page", lambda: ("GET", "/trako/app-version") in service.requests(), 60,
                       lambda: f"{service.requests()}\n{log_text()}")
            assert "installed by the system's package manager, which updates it" in log_text(), log_text()
            assert ("GET", f"/files/{archive.name}") not in service.requests()
        else:
            # The page's start-up check fetched the release and the updater
            # judged it with the embedded key alone.
            wait_until("the release download", lambda: ("GET", f"/files/{archive.name}") in service.requests(), 60,
                       lambda: f"{service.requests()}\n{log_text()}")
            wait_until("the updater's verdict",
                       lambda: "updater: la firma de la actualización no es válida" in log_text(), 30, log_text)
        assert app.poll() is None, "the first paint ended the program:\n" + log_text()
        assert not driver.exists(), "a page-driver socket was opened"
        assert files_of(install_dir) == before, "the update was installed"
        end_through_the_window(app, window[0], log_text)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        service.stop()
    assert not driver.exists()


def sign_in_through_the_link(system: DebianSystem, home: Path, work: Path):
    """"Continuar con Google", by keyboard, in the installed program: the
    user's browser (a stand-in, the desktop's default for https) follows the
    service's sign-in page to its trakokovi: link and hands that to the
    desktop, which starts the program with it as the system's MIME cache
    says; that second start hands it to the running one, which completes the
    sign-in with the service."""
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    shutil.copy(BROWSER, home / "browser.py")
    (apps / "browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Browser\nNoDisplay=true\n"
        f"Exec=/usr/bin/python3.11 {home / 'browser.py'} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    (home / ".config").mkdir()
    (home / ".config" / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=browser.desktop\nx-scheme-handler/https=browser.desktop\n")
    service = UpdateService(work / "sign-in-service")
    browser_log = home / "browser.log"
    env = desktop_env(home, service, TRAKO_DEMO_BROWSER_LOG=str(browser_log))
    log_path = work / "sign-in.log"
    with open(log_path, "wb") as log:
        app = subprocess.Popen(system.command("trako-kovi", env=env, user=True), stdout=log,
                               stderr=subprocess.STDOUT)

    def detail():
        browsed = browser_log.read_text() if browser_log.exists() else ""
        return f"requests: {service.requests()}\nbrowser: {browsed}\n{log_path.read_text(errors='replace')}"
    try:
        window = wait_until("the window", lambda: xdotool("search", "--onlyvisible", "--name", WINDOW), 60, detail)
        # The page asked for the app version once it was up.
        wait_until("the page", lambda: ("GET", "/trako/app-version") in service.requests(), 60, detail)
        # Tab reaches the sign-in screen's first control. Pressed again
        # while the service has not been asked for the sign-in page: the
        # screen may not have been up at the first press, and on the screen
        # that waits for the browser the same keys open it again.
        pressed = []

        def sign_in_page_asked():
            if any(path.startswith("/auth/google/start") for _, path in service.requests()):
                return True
            if not pressed or time.monotonic() - pressed[-1] > 15:
                xdotool("windowfocus", "--sync", window[0])
                xdotool("key", "--clearmodifiers", "Tab", "Return")
                pressed.append(time.monotonic())
            return False
        wait_until("the sign-in page in the browser", sign_in_page_asked, 90, detail)
        wait_until("the sign-in's completion", lambda: ("POST", "/auth/complete") in service.requests(), 60, detail)
        account = home / ".local" / "share" / "com.kovidj.trakokovi" / "account.json"
        signed_in = lambda: account.is_file() and json.loads(account.read_text()).get("email")  # noqa: E731
        assert wait_until("the account file", signed_in, 30, detail) == "dj.prueba@example.com"
        end_through_the_window(app, window[0], detail)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        service.stop()


def test_the_installed_program_ignores_every_test_hook(prefix, tmp_path):
    program = prefix / "lib" / "trako-kovi" / "trako-kovi"
    assert sorted(p.name for p in program.parent.iterdir()) == ["engine", "trako-kovi"]
    data = program.read_bytes()
    assert [name for name in HOOK_NAMES if name in data] == []
    home = tmp_path / "home"
    home.mkdir()
    check_ignores_test_hooks(lambda env: [str(prefix / "bin" / "trako-kovi")], home, program.parent, tmp_path)


def test_the_deb_installs_runs_and_is_removed_on_a_clean_debian_12(deb, clean_debian: DebianSystem, tmp_path):
    system = clean_debian
    root = system.root
    # What it depends on and recommends from the packages downloaded into
    # the cached system, in a namespace with no network but loopback, then
    # the package itself with dpkg alone.
    assert interfaces(system) == ["lo"]
    installed = system.install_package(deb)
    assert "Setting up trako-kovi (0.2.2-1)" in installed.stdout
    status = system.run("dpkg-query", "-W", "-f", "${Status} ${Version}", "trako-kovi").stdout
    assert status == "install ok installed 0.2.2-1"
    # Every installed file matches the package's checksums.
    assert system.run("dpkg", "--verify", "trako-kovi").stdout == ""

    # The desktop entry validates, and what it names is installed.
    entry = root / "usr/share/applications/com.kovidj.trakokovi.desktop"
    validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert (validated.returncode, validated.stdout + validated.stderr) == (0, "")
    lines = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
    assert lines["Exec"].split()[0] == "trako-kovi"
    assert os.path.realpath(root / "usr/bin/trako-kovi") == str(root / "usr/lib/trako-kovi/trako-kovi")
    assert sorted(p.parent.parent.name for p in (root / "usr/share/icons/hicolor").glob(f"*/apps/{lines['Icon']}.png")) \
        == ["128x128", "256x256", "32x32"]

    # Its program starts on this display, from the command on the search
    # path, and ignores the test hooks there too.
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    system.share(home)
    system.share(work)
    check_ignores_test_hooks(lambda env: system.command("trako-kovi", env=env, user=True), home,
                             root / "usr/lib/trako-kovi", work, system_package=os.geteuid() != 0)

    # The desktop hands trakokovi: links to it: the system's MIME cache (that
    # desktop-file-utils writes) names its desktop entry for the scheme.
    cache_file = root / "usr/share/applications/mimeinfo.cache"
    cache = cache_file.read_text() if cache_file.exists() else ""
    assert "x-scheme-handler/trakokovi=com.kovidj.trakokovi.desktop;" in cache.splitlines()
    sign_in_home = tmp_path / "sign-in"
    sign_in_home.mkdir()
    system.share(sign_in_home)
    sign_in_through_the_link(system, sign_in_home, work)

    removed = system.run("dpkg", "-r", "trako-kovi")
    assert "Removing trako-kovi (0.2.2-1)" in removed.stdout
    assert system.run("dpkg-query", "-W", "trako-kovi", check=False).returncode != 0
    for path in ("usr/lib/trako-kovi", "usr/bin/trako-kovi", "usr/share/applications/com.kovidj.trakokovi.desktop",
                 "usr/share/icons/hicolor/128x128/apps/trako-kovi.png"):
        assert not os.path.lexists(root / path), path


def test_a_dependency_the_cached_system_lacks_is_named_with_where_to_add_it(clean_debian: DebianSystem):
    with pytest.raises(AssertionError) as failed:
        clean_debian.install_dependencies("libzip4 (>= 1.0), hello, procps")
    assert str(failed.value).splitlines()[0] == (
        "the cached Debian 12 system lacks what these dependencies of the .deb need: hello; "
        "add their package names to RUNTIME_PACKAGES in scripts/debian-root.sh and run scripts/install.sh")
    assert clean_debian.run("dpkg-query", "-W", "libzip4", check=False).returncode != 0
