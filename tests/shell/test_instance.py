# SPDX-License-Identifier: MIT
# One run per data folder, with or without a session bus. On one bus a second
# start hands its arguments to the first; with no bus (or on another bus) the
# data folder's lock ends it with status 0, before it writes anything: the
# first keeps its bridge file, its account and its window. A start that
# cannot hand over says so in a message window until the user closes it (a
# log-in start, --minimized, only logs it and ends at once). The MCP process
# never takes the lock, and its start of the app (no bus either) is found
# again by the next call.
import fcntl
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import EXE, wait_for_log, windows_of
from processes import alive, cmdline, state_and_parent
from waiting import wait_until
from window_app import xdotool
from test_bridge import mcp_call, mcp_env
from test_startup import restart

SESSION_BUS = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
REFUSED = "this start ends"
OPEN_ELSEWHERE = "TRAKO KOVI DJ ya está abierto en otra sesión de este usuario y no se puede abrir aquí."


def no_bus(tmp_path):
    """A session bus address where no bus listens (unset, GLib would try to start one)."""
    return f"unix:path={tmp_path}/no-bus"


def apps_on(home):
    """Pids of the app's processes (not the web view's helpers) that run on `home`."""
    exe = os.path.realpath(EXE)
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.path.realpath(entry / "exe") != exe:
                continue
            env = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"HOME={home}".encode() in env and alive(entry.name):
            found.append(int(entry.name))
    # A child the app has made and not yet turned into its own program (a
    # moment long, more on a crowded machine) shows the app's: runs only.
    return [pid for pid in found if (state_and_parent(pid) or ("", pid))[1] not in found]


# The service, refused at once here: the page's update check, a moment after
# its start, fails and is recorded in the account, the last write a run
# makes on its own.
SERVICE_REFUSED = {"TRAKO_API_BASE": "http://127.0.0.1:9"}


def update_checks(app):
    """How many failed update checks the account holds."""
    try:
        errors = json.loads((app.data_dir / "account.json").read_text()).get("recent_errors", [])
    except (OSError, ValueError):
        return 0
    return sum("actualizador:" in e for e in errors)


def settled(app, checks=0):
    """Waits until the run has recorded its start-up update check."""
    wait_until("the start-up update check", lambda: update_checks(app) > checks, 60, detail=app.log_text)


def snapshot(data_dir):
    """What the first run's files are now: bytes and inode of each."""
    return {name: ((data_dir / name).read_bytes(), (data_dir / name).stat().st_ino)
            for name in ("mcp-bridge.json", "account.json")}


def second_start(first, bus, *args):
    env = dict(first.env, DBUS_SESSION_BUS_ADDRESS=bus)
    started = time.monotonic()
    run = subprocess.run([EXE, *args], env=env, capture_output=True, timeout=30)
    return run, time.monotonic() - started


@pytest.mark.parametrize("first_bus,second_bus", [("none", "none"), ("none", "session"), ("session", "none")])
def test_a_second_start_off_the_first_runs_bus_ends_and_touches_nothing(start_app, tmp_path, first_bus, second_bus):
    buses = {"none": no_bus(tmp_path), "session": SESSION_BUS}
    first = start_app(extra_env={"DBUS_SESSION_BUS_ADDRESS": buses[first_bus], **SERVICE_REFUSED})
    settled(first)
    before = snapshot(first.data_dir)
    assert json.loads(before["mcp-bridge.json"][0])["pid"] == first.pid

    # A log-in start: without a word in a window, it ends at once.
    run, elapsed = second_start(first, buses[second_bus], "--minimized", "trakokovi://oauth?ticket=abc")
    log = run.stdout.decode() + run.stderr.decode()
    assert run.returncode == 0, log
    assert elapsed < 5.0, log
    assert REFUSED in log
    assert OPEN_ELSEWHERE not in log, "a log-in start only logs it"
    if second_bus == "none":
        assert "without a session bus" in log
    assert "deep link" not in first.log_text(), "nothing reached the first run"

    assert snapshot(first.data_dir) == before, "the first run's files are as they were"
    assert apps_on(first.home) == [first.pid]
    assert first.run("return document.readyState") == "complete", "the first run's page still answers"
    assert first.stop(signal.SIGTERM) == 0
    assert not (first.data_dir / "mcp-bridge.json").exists()


def test_a_second_start_on_the_same_bus_still_hands_over(start_app):
    first = start_app()
    before = snapshot(first.data_dir)
    run, elapsed = second_start(first, SESSION_BUS, "trakokovi://oauth?ticket=abc")
    assert run.returncode == 0, run.stderr
    assert REFUSED not in run.stdout.decode() + run.stderr.decode()
    assert elapsed < 5.0
    wait_for_log(first, "deep link: 1 from a second start", timeout=5)
    # The first run itself records the link's failed sign-in in its account.
    assert snapshot(first.data_dir)["mcp-bridge.json"] == before["mcp-bridge.json"]
    assert apps_on(first.home) == [first.pid]


def test_the_restarted_run_holds_the_folder_again(start_app, tmp_path):
    bus = no_bus(tmp_path)
    first = start_app(extra_env={"DBUS_SESSION_BUS_ADDRESS": bus, **SERVICE_REFUSED})
    settled(first)
    checks = update_checks(first)
    restart(first)
    assert REFUSED not in first.log_text(), "the restarted run took the lock"
    settled(first, checks)
    before = snapshot(first.data_dir)

    run, _ = second_start(first, bus, "--minimized")
    assert run.returncode == 0 and REFUSED in run.stdout.decode() + run.stderr.decode()
    assert snapshot(first.data_dir) == before
    assert apps_on(first.home) == [first.pid]


def test_a_start_that_meets_a_held_lock_says_so_until_the_message_is_closed(start_app, tmp_path):
    """The data folder's lock held by another process (as by a run on
    another session's bus): with this session's bus working, the start
    cannot hand over; it says so in a message window and on standard error,
    and ends once the message is closed, having written nothing."""
    home = tmp_path / "home"
    data_dir = home / ".local" / "share" / "com.kovidj.trakokovi"
    data_dir.mkdir(parents=True)
    holder = open(data_dir / "instance.lock", "w")
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        app = start_app(home=home, connect=False)
        message = wait_until("the message window", lambda: windows_of(app.pid, visible=True), 30,
                             detail=app.log_text)
        time.sleep(0.5)  # drawn
        subprocess.run(["import", "-window", message[0], str(tmp_path / "open-elsewhere.png")], check=True)
        assert app.process.poll() is None, "the start waits for the user"
        assert OPEN_ELSEWHERE in app.log_text()
        assert REFUSED in app.log_text()

        xdotool("windowactivate", "--sync", message[0])
        xdotool("key", "--clearmodifiers", "Return")
        assert app.process.wait(timeout=10) == 0, app.log_text()
        assert sorted(p.name for p in data_dir.iterdir()) == ["instance.lock"], "the start wrote nothing"
    finally:
        holder.close()


def test_a_log_in_start_that_meets_a_held_lock_ends_at_once(start_app, tmp_path):
    home = tmp_path / "home"
    data_dir = home / ".local" / "share" / "com.kovidj.trakokovi"
    data_dir.mkdir(parents=True)
    with open(data_dir / "instance.lock", "w") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        started = time.monotonic()
        app = start_app(["--minimized"], home=home, connect=False)
        assert app.process.wait(timeout=10) == 0, app.log_text()
        assert time.monotonic() - started < 5.0
    assert REFUSED in app.log_text()
    assert OPEN_ELSEWHERE not in app.log_text()


def mcp_list_modes(env):
    run, replies, _ = mcp_call(env, timeout=90)
    assert run.returncode == 0, run.stderr
    assert replies[1]["result"]["isError"] is False, (replies[1], run.stderr)


def test_mcp_without_a_bus_starts_one_app_and_finds_it_again(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = mcp_env(home, DBUS_SESSION_BUS_ADDRESS=no_bus(tmp_path))
    bridge = home / ".local" / "share" / "com.kovidj.trakokovi" / "mcp-bridge.json"
    try:
        mcp_list_modes(env)
        first = json.loads(bridge.read_text())
        assert cmdline(first["pid"])[1] == b"--minimized"
        mcp_list_modes(env)
        assert json.loads(bridge.read_text()) == first, "the second call reached the same run"
        assert apps_on(home) == [first["pid"]]
    finally:
        for pid in apps_on(home):
            os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while apps_on(home) and time.monotonic() < deadline:
            time.sleep(0.1)


def test_the_uninstall_cleanup_under_the_open_app_removes_nothing_and_says_why(start_app):
    """`--uninstall-cleanup` while the app is open: the engine it would remove
    and the assistants' entries stay, and it says in Spanish to close the app
    first; once the app has ended, the same cleanup removes them."""
    app = start_app()
    engine_home = app.home / ".local" / "share" / "TRAKO KOVI DJ"
    (engine_home / "engine" / "bin").mkdir(parents=True)
    (engine_home / "engine" / "bin" / "python3").write_text("#!/bin/sh\n")
    (engine_home / "installed.json").write_text("{}")
    codex = app.home / ".codex" / "config.toml"
    codex.parent.mkdir()
    codex.write_text('[mcp_servers.trako-kovi]\ncommand = "x"\nargs = ["--mcp"]\n')

    def cleanup():
        return subprocess.run([EXE, "--uninstall-cleanup"], env=app.env, capture_output=True, timeout=60)

    refused = cleanup()
    assert refused.returncode == 0
    assert refused.stderr.decode().splitlines() == [
        "TRAKO KOVI DJ está abierta. Ciérrala y vuelve a ejecutar la desinstalación: no se ha borrado nada."]
    assert (engine_home / "engine" / "bin" / "python3").is_file() and (engine_home / "installed.json").is_file()
    assert "trako-kovi" in codex.read_text()
    assert app.process.poll() is None

    app.stop()
    done = cleanup()
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    assert not (engine_home / "engine").exists() and not (engine_home / "installed.json").exists()
    assert "trako-kovi" not in codex.read_text()
