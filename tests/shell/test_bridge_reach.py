# SPDX-License-Identifier: MIT
# Assistants reach the real application whatever the bridge file's port,
# a quit and the environment hold: a foreign program behind a stale file is
# never trusted and the app is started once; a quitting app is waited for
# and one new app answers; XDG_DATA_HOME set for both sides meets; a copy
# that hands its start over to an app elsewhere leaves no call waiting. Each
# with the kernel's socket lookup and with it refused.
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from build_tree import built
from conftest import EXE, SYSTEM_PYTHON
from processes import alive, cmdline
from test_bridge import UNAVAILABLE, mcp_call, mcp_env
from test_instance import apps_on
from waiting import wait_until

STARTING = "starting the app"
# Within this every call is answered, whatever it met.
ANSWER_WITHIN = 20.0


@pytest.fixture(params=["kernel", "refused"])
def lookup(request):
    """The environment of the calls (and of the apps they start): with the
    kernel's socket lookup, or with it refused by a preload."""
    if request.param == "kernel":
        return {}
    return {"LD_PRELOAD": str(built("TRAKO_NO_SOCK_DIAG", "tests/tools/libno-sock-diag.so"))}


def data_dir(home):
    return home / ".local" / "share" / "com.kovidj.trakokovi"


def app_runs(home):
    """The app's runs on `home` (not the assistants' --mcp processes)."""
    return [pid for pid in apps_on(home) if b"--mcp" not in cmdline(pid)]


def end_apps(home):
    """Ends the apps running on `home` (started by calls), by their ids."""
    for pid in app_runs(home):
        os.kill(pid, signal.SIGTERM)
    wait_until("the apps to end", lambda: not app_runs(home), 20)


def modes_answer(reply):
    """The list_modes reply's modes; fails on a tool error."""
    result = reply["result"]
    assert result["isError"] is False, result
    return json.loads(result["content"][0]["text"])["modes"]


# A program that takes a port and either never says a word on a connection
# (silent) or closes each at once (closing). Prints its port.
FOREIGN = r"""
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
kept = []
while True:
    conn, _ = listener.accept()
    if sys.argv[1] == "silent":
        kept.append(conn)
    else:
        conn.close()
"""


@pytest.mark.parametrize("behaviour", ["silent", "closing"])
@pytest.mark.parametrize("named", ["live_pid", "own_pid"])
def test_a_foreign_program_behind_a_stale_file_is_never_trusted(tmp_path, lookup, behaviour, named):
    home = tmp_path / "home"
    data_dir(home).mkdir(parents=True)
    foreign = subprocess.Popen([SYSTEM_PYTHON, "-c", FOREIGN, behaviour], stdout=subprocess.PIPE, text=True)
    other = subprocess.Popen(["sleep", "300"])
    try:
        port = int(foreign.stdout.readline())
        pid = foreign.pid if named == "own_pid" else other.pid
        (data_dir(home) / "mcp-bridge.json").write_text(json.dumps(
            {"v": 1, "port": port, "token": "5" * 64, "pid": pid, "app_version": "0.2.2"}, separators=(",", ":")))
        run, replies, elapsed = mcp_call(mcp_env(home, **lookup), timeout=90)
        log = run.stderr.decode()
        assert run.returncode == 0, log
        # Answered by the app, started once for it.
        assert modes_answer(replies[1]), log
        assert elapsed < ANSWER_WITHIN, log
        assert log.count(STARTING) == 1, log
        info = json.loads((data_dir(home) / "mcp-bridge.json").read_text())
        assert info["port"] != port and info["pid"] not in (foreign.pid, other.pid)
        assert cmdline(info["pid"])[1] == b"--minimized"
        assert app_runs(home) == [info["pid"]]
        assert foreign.poll() is None, "the foreign program was left alone"
    finally:
        end_apps(home)
        for p in (foreign, other):
            p.kill()
            p.wait()


class LoopingClient:
    """An assistant's `--mcp` process calling list_modes over and over, each
    call as soon as the last is answered: each answer's time and text."""

    def __init__(self, env, name):
        self.process = subprocess.Popen([EXE, "--mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.answers = []  # (seconds it took, isError, text)
        self.stopping = threading.Event()
        self.stderr = []
        self._send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                    "params": {"protocolVersion": "2025-06-18", "clientInfo": {"name": name}, "capabilities": {}}})
        assert json.loads(self.process.stdout.readline())["id"] == 0
        threading.Thread(target=lambda: self.stderr.append(self.process.stderr.read().decode()), daemon=True).start()
        self.thread = threading.Thread(target=self._loop)
        self.thread.start()

    def _send(self, message):
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()

    def _loop(self):
        call = 0
        while not self.stopping.is_set():
            call += 1
            asked = time.monotonic()
            self._send({"jsonrpc": "2.0", "id": call, "method": "tools/call",
                        "params": {"name": "list_modes", "arguments": {}}})
            reply = json.loads(self.process.stdout.readline())
            result = reply["result"]
            self.answers.append((time.monotonic() - asked, result["isError"], result["content"][0]["text"]))

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=60)
        self.process.stdin.close()
        self.process.wait(timeout=30)
        time.sleep(0.2)
        return "".join(self.stderr)


def test_the_app_quit_and_quit_again_under_four_looping_clients(tmp_path, lookup):
    home = tmp_path / "home"
    home.mkdir()
    bridge = data_dir(home) / "mcp-bridge.json"
    env = mcp_env(home, **lookup)
    clients = [LoopingClient(env, f"assistant-{i}") for i in range(4)]
    logs = []
    try:
        def answered_since(counts, more=3):
            return all(len(c.answers) >= n + more for c, n in zip(clients, counts))

        wait_until("answers from the first app", lambda: answered_since([0] * 4), 60)
        pids = [json.loads(bridge.read_text())["pid"]]
        for _ in range(2):
            os.kill(pids[-1], signal.SIGTERM)
            # The quitting app ends; one new app answers every client. The
            # answers are counted from its end: until its listener stops, the
            # quitting app answers calls itself (and then removes its file).
            wait_until("the app to end", lambda: not alive(pids[-1]), 30)
            counts = [len(c.answers) for c in clients]
            wait_until("answers from a new app", lambda: answered_since(counts), 60)
            pids.append(json.loads(bridge.read_text())["pid"])
            assert pids[-1] != pids[-2]
            assert app_runs(home) == [pids[-1]]
    finally:
        logs = [c.stop() for c in clients]
        end_apps(home)
    answers = [a for c in clients for a in c.answers]
    failed = [a for a in answers if a[1]]
    assert not failed, failed[:5]
    assert max(a[0] for a in answers) < ANSWER_WITHIN
    # The app was started once per need: at first, and after each quit.
    assert sum(log.count(STARTING) for log in logs) == 3, logs
    print(f"{len(answers)} answers, the longest {max(a[0] for a in answers):.1f} s")


def test_xdg_data_home_set_for_both_sides_meets(start_app, tmp_path, lookup):
    xdg = tmp_path / "xdg"
    app = start_app(["--minimized"], extra_env={"XDG_DATA_HOME": str(xdg), **lookup}, connect=False)
    bridge = xdg / "com.kovidj.trakokovi" / "mcp-bridge.json"
    wait_until("the bridge file", bridge.exists, 30, detail=app.log_text)
    assert "looks for the bridge outside" not in app.log_text()
    run, replies, elapsed = mcp_call(mcp_env(app.home, XDG_DATA_HOME=str(xdg), **lookup), timeout=60)
    log = run.stderr.decode()
    assert run.returncode == 0, log
    assert modes_answer(replies[1]), log
    assert STARTING not in log
    assert elapsed < ANSWER_WITHIN
    assert not (data_dir(app.home) / "mcp-bridge.json").exists()
    assert app_runs(app.home) == [app.pid]


def test_a_copy_that_hands_over_to_an_app_elsewhere_leaves_no_call_waiting(start_app, tmp_path, lookup):
    # The app runs with its data folder under XDG_DATA_HOME; the call comes
    # from an environment without it, finds no file, and starts a copy,
    # which hands its start over to the running app on the session bus and
    # ends. The call is answered then, not at the end of the start-up wait.
    xdg = tmp_path / "xdg"
    app = start_app(["--minimized"], extra_env={"XDG_DATA_HOME": str(xdg)}, connect=False)
    wait_until("the bridge file", (xdg / "com.kovidj.trakokovi" / "mcp-bridge.json").exists, 30, detail=app.log_text)
    run, replies, elapsed = mcp_call(mcp_env(app.home, **lookup), timeout=90)
    log = run.stderr.decode()
    assert run.returncode == 0, log
    assert replies[1]["result"]["content"][0]["text"] == UNAVAILABLE
    assert log.count(STARTING) == 1, log
    assert elapsed < 15, log
    assert app_runs(app.home) == [app.pid]
