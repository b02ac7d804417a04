# SPDX-License-Identifier: MIT
# The tray icon as a desktop's tray host sees it: a stand-in watcher on the
# session bus takes the item's registration, reads its title and menu over
# D-Bus and clicks its items; closing the window through the window manager
# hides it and remembers the notice once, but only while a tray host is
# registered and the watcher lists the item (in the forms watchers use, GNOME
# Shell's extension's among them): without one, or with a watcher that
# refused the item, a close ends the app, and a host that goes away brings
# the hidden window back. The desktop's activation (a click on the close
# notice) shows the window.
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import (HERE, SYSTEM_PYTHON, close_through_the_window_manager, iconified_windows_of, wait_for,
                      wait_for_log, wait_until, windows_of)

WATCHER = str(HERE / "fake_watcher.py")
SHOWN = "tray host: the icon shows"
NO_HOST = "tray host: none"


def serve_watcher(registrations, *args):
    process = subprocess.Popen([SYSTEM_PYTHON, WATCHER, "serve", str(registrations), *args],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


@pytest.fixture
def watcher(tmp_path):
    """A watcher with a tray host registered."""
    registrations = tmp_path / "registrations.jsonl"
    process = serve_watcher(registrations)
    yield registrations
    process.terminate()
    process.wait(timeout=10)


@pytest.fixture
def hostless_watcher(tmp_path):
    """A watcher that no tray host has registered with: SIGUSR2 registers one, SIGUSR1 takes it away."""
    process = serve_watcher(tmp_path / "registrations.jsonl", "--no-host")
    yield process
    process.terminate()
    process.wait(timeout=10)


@pytest.fixture
def refusing_watcher(tmp_path):
    """A watcher with a tray host registered whose every item registration fails."""
    registrations = tmp_path / "registrations.jsonl"
    process = serve_watcher(registrations, "--refuse")
    yield registrations
    process.terminate()
    process.wait(timeout=10)


@pytest.fixture
def gnome_watcher(tmp_path):
    """A watcher with a tray host registered that lists items as GNOME
    Shell's tray extension does: "<bus name>@<path>"."""
    registrations = tmp_path / "registrations.jsonl"
    process = serve_watcher(registrations, "--at")
    yield registrations
    process.terminate()
    process.wait(timeout=10)


def registered_item(registrations, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if registrations.exists() and registrations.read_text().strip():
            return json.loads(registrations.read_text().splitlines()[-1])
        time.sleep(0.1)
    raise AssertionError("no tray item registered")


def tray(op, item, *args):
    r = subprocess.run([SYSTEM_PYTHON, WATCHER, op, item["sender"], item["path"], *args], capture_output=True,
                       text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def menu_labels(props):
    return [(e.get("label"), e.get("enabled", True), e.get("type", "standard")) for e in props["menu"]]


def test_item_registers_with_its_title_icon_and_menu(watcher, start_app):
    app = start_app()
    item = registered_item(watcher)
    props = tray("read", item)
    assert props["Id"] == "trako"
    assert props["Title"] == "TRAKO KOVI DJ · Listo"
    assert props["Status"] == "Active"
    assert props["IconName"] == "trako-6"
    icons = sorted(os.listdir(props["IconThemePath"]))
    assert icons == [f"trako-{n}.png" for n in range(1, 7)]
    for name in icons:
        assert (app.data_dir / "tray-icons" / name).read_bytes().startswith(b"\x89PNG")
    assert (app.data_dir / "tray-notice.png").read_bytes().startswith(b"\x89PNG")
    assert menu_labels(props) == [
        ("Abrir TRAKO", True, "standard"),
        ("Sin separaciones en curso", False, "standard"),
        (None, True, "separator"),
        ("Salir de TRAKO", True, "standard"),
    ]


def test_quit_from_the_menu_ends_the_app_cleanly(watcher, start_app):
    app = start_app()
    item = registered_item(watcher)
    # A stand-in worker with a child, as a running separation would have.
    worker = subprocess.Popen(["sh", "-c", "sleep 300 & wait"], start_new_session=True)
    children = wait_until("the stand-in worker's child", lambda: subprocess.run(
        ["pgrep", "-P", str(worker.pid)], capture_output=True, text=True).stdout.split(), 30)
    assert app.invoke("test_set_worker_pid", {"pid": worker.pid}) == {"ok": None}
    bridge = app.data_dir / "mcp-bridge.json"
    had_bridge = bridge.exists()
    # The web view's helper processes, and the stand-in worker's child.
    helpers = subprocess.run(["pgrep", "-P", str(app.process.pid)], capture_output=True, text=True).stdout.split()
    assert helpers, "the web view runs helper processes"

    tray("click", item, "Salir de TRAKO")
    assert app.process.wait(timeout=15) == 0
    worker.wait(timeout=10)

    def gone(pid):
        return not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"

    wait_for(lambda: all(gone(pid) for pid in helpers + children), what="every helper process to end")
    assert not bridge.exists(), "the bridge file is removed at exit" if had_bridge else "no bridge file appears"


def close_to_the_tray(app):
    close_through_the_window_manager(windows_of(app.process.pid, visible=True)[0])
    wait_for(lambda: windows_of(app.process.pid, visible=True) == [], what="the window to hide")


def test_closing_the_window_hides_it_and_notes_it_once(watcher, start_app):
    app = start_app()
    item = registered_item(watcher)
    wait_for_log(app, SHOWN)
    tray_json = app.data_dir / "tray.json"
    assert not tray_json.exists()

    close_to_the_tray(app)
    assert app.process.poll() is None, "the application keeps running in the tray"
    # Saved as the close is handled: the window may be seen hidden first.
    wait_until("the close notice remembered", lambda: tray_json.exists(), 15)
    assert tray_json.read_bytes() == b'{"closeNoticeShown":true}'
    first = tray_json.stat()

    # The menu's "Abrir TRAKO" brings it back; a second close only hides.
    tray("click", item, "Abrir TRAKO")
    wait_for(lambda: len(windows_of(app.process.pid, visible=True)) == 1, what="the window to show")
    close_to_the_tray(app)
    assert tray_json.stat().st_mtime_ns == first.st_mtime_ns and tray_json.stat().st_ino == first.st_ino

    # The middle click stands in for a click on the icon.
    tray("middle", item)
    wait_for(lambda: len(windows_of(app.process.pid, visible=True)) == 1, what="the window to show")
    assert app.run("return document.readyState") == "complete", "the page lived on while hidden"


def test_minimized_start_with_a_tray_shows_nothing_but_the_item(watcher, start_app):
    app = start_app(["--minimized"])
    item = registered_item(watcher)
    wait_for_log(app, SHOWN)
    assert tray("read", item)["Title"] == "TRAKO KOVI DJ · Listo"
    assert windows_of(app.process.pid, visible=False), "the window exists"
    assert windows_of(app.process.pid, visible=True) == []
    tray("click", item, "Abrir TRAKO")
    wait_for(lambda: len(windows_of(app.process.pid, visible=True)) == 1, what="the window to show")


def test_a_running_job_shows_in_the_title_and_the_activity_line(watcher, start_app, tmp_path):
    app = start_app()
    item = registered_item(watcher)
    # A job whose input file name holds an underscore and an ampersand.
    song = tmp_path / "Rock_&_Roll.mp3"
    song.write_bytes(b"not audio")
    reply = app.invoke("test_tray_job", {"input": str(song), "pct": 42})
    assert reply == {"ok": None}, reply
    wait_for(lambda: tray("read", item)["Title"] == "TRAKO · Separando «Rock_&_Roll» · 42 %", what="the title")
    props = tray("read", item)
    assert props["IconName"] == "trako-3"
    # dbusmenu labels use "_" as the mnemonic mark: doubled, it shows as itself.
    assert props["menu"][1]["label"] == "Separando «Rock__&__Roll» · 42 %"
    assert app.invoke("test_tray_job", {"input": str(song), "pct": 100, "done": True}) == {"ok": None}
    wait_for(lambda: tray("read", item)["Title"] == "TRAKO KOVI DJ · Listo", what="idle")
    assert tray("read", item)["menu"][1]["label"] == "Sin separaciones en curso"


def test_a_tray_host_that_comes_and_goes_decides_what_a_close_does(hostless_watcher, start_app):
    app = start_app()
    wait_for_log(app, NO_HOST)
    bridge = app.data_dir / "mcp-bridge.json"
    assert bridge.exists()

    # A panel starts: from now on a close hides the window in its tray.
    hostless_watcher.send_signal(signal.SIGUSR2)
    wait_for_log(app, SHOWN)
    close_to_the_tray(app)
    assert app.process.poll() is None, "the application keeps running in the tray"

    # The panel goes away while the window is hidden: the window comes back.
    hostless_watcher.send_signal(signal.SIGUSR1)
    wait_for(lambda: len(windows_of(app.process.pid, visible=True)) == 1, what="the window to come back")

    # With a watcher but no host, a close ends the app through its usual exit.
    close_through_the_window_manager(windows_of(app.process.pid, visible=True)[0])
    assert app.process.wait(timeout=15) == 0, app.log_text()
    assert not bridge.exists()


@pytest.mark.parametrize("args", [[], ["--minimized"]], ids=["plain", "minimized"])
def test_a_watcher_that_refused_the_item_counts_as_no_tray(refusing_watcher, start_app, args):
    app = start_app(args)
    # The item did try: the watcher answered its registration with an error.
    item = registered_item(refusing_watcher)
    assert item["sender"].startswith(":")
    wait_for_log(app, NO_HOST)
    assert SHOWN not in app.log_text()
    if args:
        # Nothing shows it in a tray: the window comes up minimized to be reached.
        wait_for(lambda: len(iconified_windows_of(app.process.pid)) == 1, what="one minimized window")
        window = iconified_windows_of(app.process.pid)[0]
    else:
        window = windows_of(app.process.pid, visible=True)[0]
    bridge = app.data_dir / "mcp-bridge.json"
    assert bridge.exists()

    close_through_the_window_manager(window)
    assert app.process.wait(timeout=15) == 0, app.log_text()
    assert not bridge.exists()
    assert not (app.data_dir / "tray.json").exists(), "no close was taken for a hide"


def activate_as_the_desktop_does(app):
    """What GNOME Shell sends when the user clicks one of the app's
    notifications: Activate on the application's bus name."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "com.kovidj.trakokovi", "--object-path",
                        "/com/kovidj/trakokovi", "--method", "org.freedesktop.Application.Activate", "{}"],
                       capture_output=True, text=True, timeout=20, env=app.env)
    assert r.returncode == 0, r.stderr


def test_a_watcher_listing_name_at_path_shows_the_icon_and_the_notice_brings_the_window_back(gnome_watcher,
                                                                                            start_app):
    app = start_app()
    registered_item(gnome_watcher)
    wait_for_log(app, SHOWN)
    assert NO_HOST not in app.log_text()
    close_to_the_tray(app)
    assert app.process.poll() is None, "the application keeps running in the tray"
    wait_until("the close notice remembered", lambda: (app.data_dir / "tray.json").exists(), 15)

    activate_as_the_desktop_does(app)
    wait_for(lambda: len(windows_of(app.process.pid, visible=True)) == 1, what="the window to show")
    wait_for_log(app, "activated by the desktop")
