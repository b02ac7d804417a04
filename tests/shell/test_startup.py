# SPDX-License-Identifier: MIT
# Start-up and exit of the real application: --minimized, one instance per
# user with a second start's deep link, the bridge file, and SIGTERM.
import os
import signal
import stat
import subprocess
import time

from conftest import EXE, windows_of


def test_minimized_start_shows_no_window(start_app):
    app = start_app(["--minimized"])
    time.sleep(1.0)
    assert windows_of(app.process.pid, visible=False), "the window exists"
    assert windows_of(app.process.pid, visible=True) == []


def test_second_start_hands_its_deep_link_to_the_first_and_exits(start_app):
    first = start_app()
    started = time.monotonic()
    second = subprocess.run([EXE, "trakokovi://oauth?ticket=abc"], env=first.env, capture_output=True, timeout=10)
    elapsed = time.monotonic() - started
    assert second.returncode == 0, second.stderr
    assert elapsed < 2.0
    deadline = time.monotonic() + 5
    while "deep link: 1 from a second start" not in first.log_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "deep link: 1 from a second start" in first.log_text()
    assert first.process.poll() is None


def test_sigterm_stops_a_running_worker_and_its_children(start_app, tmp_path):
    app = start_app()
    # A stand-in worker with two children.
    worker = subprocess.Popen(["sh", "-c", "sleep 300 & sleep 301 & wait"], start_new_session=True)
    time.sleep(0.3)
    children = subprocess.run(["pgrep", "-P", str(worker.pid)], capture_output=True, text=True).stdout.split()
    assert len(children) == 2
    assert app.invoke("test_set_worker_pid", {"pid": worker.pid}) == {"ok": None}
    assert app.stop(signal.SIGTERM) == 0
    worker.wait(timeout=10)
    for pid in children:
        assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"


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
