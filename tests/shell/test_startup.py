# SPDX-License-Identifier: MIT
# Start-up and exit of the real application: --minimized and a close without
# a tray host (no status-notifier watcher runs here), one instance per user
# with a second start's deep link, the bridge file, SIGTERM, and a restart.
import json
import os
import signal
import stat
import subprocess
import time

import pytest

from conftest import (EXE, close_through_the_window_manager, iconified_windows_of, wait_for, wait_for_log,
                      windows_of)
from processes import alive, children_of, descendants
from waiting import wait_until
from window_app import SHELL


def test_without_a_tray_host_minimized_shows_minimized_and_a_close_ends_the_app(start_app):
    app = start_app(["--minimized"])
    wait_for(lambda: len(iconified_windows_of(app.process.pid)) == 1, what="one minimized window")
    assert windows_of(app.process.pid, visible=True) == []
    assert "tray host: none" in app.log_text()
    bridge = app.data_dir / "mcp-bridge.json"
    assert bridge.exists()

    # Alt+F4 through the window manager ends the app through its usual exit.
    close_through_the_window_manager(iconified_windows_of(app.process.pid)[0])
    assert app.process.wait(timeout=15) == 0, app.log_text()
    assert not bridge.exists()


def test_second_start_hands_its_deep_link_to_the_first_and_exits(start_app):
    first = start_app()
    started = time.monotonic()
    second = subprocess.run([EXE, "trakokovi://oauth?ticket=abc"], env=first.env, capture_output=True, timeout=10)
    elapsed = time.monotonic() - started
    assert second.returncode == 0, second.stderr
    assert elapsed < 2.0
    wait_for_log(first, "deep link: 1 from a second start", timeout=5)
    assert first.process.poll() is None


def test_sigterm_stops_a_running_worker_and_its_children(start_app, tmp_path):
    app = start_app()
    # A stand-in worker with two children.
    worker = subprocess.Popen(["sh", "-c", "sleep 300 & sleep 301 & wait"], start_new_session=True)
    children = wait_until("the stand-in worker's two children", lambda: (found := subprocess.run(
        ["pgrep", "-P", str(worker.pid)], capture_output=True, text=True).stdout.split()) and len(found) == 2
        and found, 30)
    assert app.invoke("test_set_worker_pid", {"pid": worker.pid}) == {"ok": None}
    assert app.stop(signal.SIGTERM) == 0
    worker.wait(timeout=10)
    for pid in children:
        assert not alive(pid)


def test_bridge_file_is_private_one_line_and_removed_at_exit(start_app):
    app = start_app()
    bridge = app.data_dir / "mcp-bridge.json"
    text = bridge.read_text()
    assert "\n" not in text and text.startswith('{"v":1,"port":')
    assert stat.S_IMODE(bridge.stat().st_mode) == 0o600
    assert stat.S_IMODE(app.data_dir.stat().st_mode) == 0o700
    port = __import__("json").loads(text)["port"]
    listening = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True).stdout
    # Columns: state, receive queue, send queue, local address, peer address.
    local = [line.split()[3] for line in listening.splitlines()]
    assert local == [f"127.0.0.1:{port}"]
    assert app.stop(signal.SIGTERM) == 0
    assert not bridge.exists()


def stand_in_engine(tmp_path, script):
    """The variables of an engine whose interpreter is a shell script of the
    test's (the body after its first line), which each engine check runs."""
    engine = tmp_path / "engine"
    (engine / "worker").mkdir(parents=True)
    (engine / "worker" / "separate.py").write_text("")
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\n" + script)
    python.chmod(0o755)
    return {"TRAKO_KOVI_HOME": str(engine), "TRAKO_KOVI_PYTHON": str(python)}


def test_a_restart_ends_and_reaps_the_old_runs_children(start_app, tmp_path):
    # An engine whose interpreter is a stand-in that stays in its preflight.
    started = tmp_path / "preflights"
    app = start_app(extra_env=stand_in_engine(tmp_path, f'echo $$ >> "{started}"\nexec sleep 30\n'))
    try:
        # The page checks the engine as it loads.
        wait_for(lambda: started.exists() and started.read_text().strip(), what="the preflight to start")
        preflight = int(started.read_text().split()[0])
        old = children_of(app.pid)
        assert preflight in old and len(old) > 1, "the preflight and the web view's helpers run"
        restart(app)
        now = children_of(app.pid)
        assert [pid for pid, state in now.items() if state == "Z"] == [], now
        assert not set(old) & set(now), "the old run's children were ended and reaped"
        assert not os.path.exists(f"/proc/{preflight}")
    finally:
        app.stop()
        for pid in started.read_text().split() if started.exists() else []:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


def restart(app):
    """Asks the page for a restart; returns once the new run (the same process)
    has written its own bridge file and loaded its page."""
    bridge = app.data_dir / "mcp-bridge.json"
    token = json.loads(bridge.read_text())["token"]
    app.send(f"await {SHELL}.restart(); return true")

    def new_token():
        # The old run removes its file while the restart is under way.
        try:
            return json.loads(bridge.read_text() or "{}").get("token", token) != token
        except FileNotFoundError:
            return False
    wait_until("the new run's bridge file", new_token, 20, detail=app.log_text, interval=0.1)
    app.connect()


def settled_descriptor_count(pid):
    """The number of the process's open descriptors once two looks half a
    second apart agree (the page's loading opens and closes a few)."""
    last = None
    deadline = time.monotonic() + 10
    while True:
        count = len(os.listdir(f"/proc/{pid}/fd"))
        if count == last or time.monotonic() > deadline:
            return count
        last = count
        time.sleep(0.5)


def test_four_restarts_keep_the_same_number_of_open_descriptors(start_app):
    app = start_app()
    counts = [settled_descriptor_count(app.pid)]
    for _ in range(4):
        restart(app)
        counts.append(settled_descriptor_count(app.pid))
    # Files that libraries open without close-on-exec (the web engine's
    # random source, its memory monitor's /proc and cgroup files) would add
    # the same few to each new run.
    assert counts == [counts[0]] * 5, (counts, sorted(os.readlink(f"/proc/{app.pid}/fd/{fd}")
                                                      for fd in os.listdir(f"/proc/{app.pid}/fd")))


def tunables_of(pid):
    """The GLIBC_TUNABLES a process was started with, or None. The C library
    cuts the value where it reads it, a NUL in place of each ":" after a
    setting it knows: the pieces are put together again."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode(errors="replace").split("\0")
    for i, entry in enumerate(entries):
        if entry.startswith("GLIBC_TUNABLES="):
            pieces = [entry.split("=", 1)[1]]
            for more in entries[i + 1:]:
                if not more.startswith("glibc."):
                    break
                pieces.append(more)
            return ":".join(pieces)
    return None


def web_processes_of(pid):
    # The kernel keeps 15 characters of the name: "WebKitWebProces".
    return [p for p in descendants(pid) if open(f"/proc/{p}/comm").read().startswith("WebKitWebProc")]


HEAP = "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2"


@pytest.mark.parametrize("user, web", [
    (None, HEAP),
    ("glibc.pthread.rseq=0", "glibc.pthread.rseq=0:" + HEAP),
    # The user's own, the web view's very settings or ending with them: the
    # app adds nothing, and takes nothing away.
    (HEAP, HEAP),
    ("glibc.pthread.rseq=0:" + HEAP, "glibc.pthread.rseq=0:" + HEAP),
], ids=["unset", "another", "the web view's", "ending with the web view's"])
def test_glibc_tunables_of_the_user_reach_the_engine_check_and_a_restart_the_web_view_gets_its_own(
        start_app, tmp_path, user, web):
    # An engine whose interpreter notes the variable at each engine check.
    seen = tmp_path / "seen"
    engine = stand_in_engine(tmp_path, f'printf "%s\\n" "${{GLIBC_TUNABLES-unset}}" >> "{seen}"\n')
    app = start_app(extra_env={**engine, "GLIBC_TUNABLES": user})
    expected = user if user is not None else "unset"
    for run in (1, 2):
        wait_for(lambda: seen.exists() and len(seen.read_text().splitlines()) >= run, what=f"engine check {run}")
        assert seen.read_text().splitlines()[run - 1] == expected
        assert tunables_of(app.pid) == user, "the app runs as the user started it"
        web_view = wait_until("the web process", lambda: web_processes_of(app.pid), 20)
        assert {tunables_of(p) for p in web_view} == {web}
        if run == 1:
            restart(app)
