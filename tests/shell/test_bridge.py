# SPDX-License-Identifier: MIT
# The assistant bridge of the real application: the handshake and its proofs
# over the loopback, and the MCP process that starts the application when no
# bridge answers (or answers as soon as a start leads nowhere).
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import stat
import subprocess
import time

from conftest import EXE
from processes import cmdline

APP_LABEL = b"trako-bridge-app"
HOST_LABEL = b"trako-bridge-host"
UNAVAILABLE = "No se pudo abrir TRAKO KOVI DJ. Ábrela a mano, inicia sesión y vuelve a intentarlo."


def proof(token: str, label: bytes, nonce: str) -> str:
    return hmac.new(token.encode(), label + b":" + nonce.encode(), hashlib.sha256).hexdigest()


def wait_for(path, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert path.exists(), f"{path} did not appear"


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.file = self.sock.makefile("rwb")

    def send(self, value):
        self.file.write(json.dumps(value).encode() + b"\n")
        self.file.flush()

    def reply(self):
        return json.loads(self.file.readline())

    def close(self):
        self.file.close()
        self.sock.close()


def handshake(info):
    conn = Conn(info["port"])
    nonce = secrets.token_hex(32)
    conn.send({"hello": nonce})
    answer = conn.reply()
    assert answer["ok"] is True
    assert hmac.compare_digest(answer["proof"], proof(info["token"], APP_LABEL, nonce))
    return conn, answer["nonce"]


def test_real_app_proves_itself_and_serves_only_a_proved_request(start_app):
    app = start_app(["--minimized"], connect=False)
    bridge = app.data_dir / "mcp-bridge.json"
    wait_for(bridge)
    info = json.loads(bridge.read_text())
    assert info["pid"] == app.process.pid and info["v"] == 1 and len(info["token"]) == 64

    conn, server_nonce = handshake(info)
    conn.send({"tool": "list_modes", "arguments": None, "client": None,
               "token": proof("0" * 64, HOST_LABEL, server_nonce)})
    assert conn.reply() == {"ok": False, "error": {"code": "unauthorized", "message": "unauthorized"}}
    conn.close()

    conn, server_nonce = handshake(info)
    conn.send({"tool": "list_modes", "arguments": None, "client": "Claude",
               "token": proof(info["token"], HOST_LABEL, server_nonce)})
    reply = conn.reply()
    conn.close()
    assert reply["ok"] is True, reply
    assert app.stop(signal.SIGTERM) == 0
    assert not bridge.exists()


def mcp_call(env, timeout):
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "clientInfo": {"name": "shell-test"}, "capabilities": {}}},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "list_modes", "arguments": {}}},
    ]
    text = "".join(json.dumps(line) + "\n" for line in lines)
    started = time.monotonic()
    run = subprocess.run([EXE, "--mcp"], input=text.encode(), env=env, capture_output=True, timeout=timeout)
    elapsed = time.monotonic() - started
    replies = [json.loads(line) for line in run.stdout.decode().splitlines()]
    return run, replies, elapsed


def mcp_env(home, **extra):
    env = dict(os.environ)
    env.pop("XDG_DATA_HOME", None)
    env.update(HOME=str(home), LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    env.update(extra)
    return env


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def test_stale_bridge_file_leads_to_a_start_and_then_the_unavailable_text(tmp_path):
    home = tmp_path / "home"
    data_dir = home / ".local" / "share" / "com.kovidj.trakokovi"
    data_dir.mkdir(parents=True)
    (data_dir / "mcp-bridge.json").write_text(json.dumps(
        {"v": 1, "port": 9, "token": "5" * 64, "pid": dead_pid(), "app_version": "0.2.2"}))
    # No display: the started application cannot come up.
    env = mcp_env(home, TRAKO_KOVI_MCP_START_WAIT_MS="1500")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    run, replies, elapsed = mcp_call(env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "starting the app" in run.stderr.decode()
    assert replies[1]["id"] == 2
    assert replies[1]["result"]["isError"] is True
    assert replies[1]["result"]["content"][0]["text"] == UNAVAILABLE
    # Answered once the started copy has ended, not after the whole wait.
    assert elapsed < 10


def test_mcp_process_starts_the_app_minimized_and_its_call_succeeds(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    data_dir = home / ".local" / "share" / "com.kovidj.trakokovi"
    run, replies, _ = mcp_call(mcp_env(home), timeout=90)
    bridge = data_dir / "mcp-bridge.json"
    try:
        assert run.returncode == 0, run.stderr
        assert replies[1]["result"]["isError"] is False, replies[1]
        modes = json.loads(replies[1]["result"]["content"][0]["text"])
        assert modes
        info = json.loads(bridge.read_text())
        assert cmdline(info["pid"])[1] == b"--minimized"
    finally:
        if bridge.exists():
            pid = json.loads(bridge.read_text())["pid"]
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 15
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.1)


def test_a_fifo_at_the_bridge_path_holds_neither_the_mcp_process_nor_the_quit(start_app):
    app = start_app()
    bridge = app.data_dir / "mcp-bridge.json"
    wait_for(bridge)
    # A FIFO without a writer in the file's place: opening it plainly waits for good.
    bridge.unlink()
    os.mkfifo(bridge)
    worker = subprocess.Popen(["sh", "-c", "sleep 300 & wait"], start_new_session=True)
    assert app.invoke("test_set_worker_pid", {"pid": worker.pid}) == {"ok": None}

    # The MCP process finds no bridge; the app holds its data folder, so it
    # starts no copy (that would only hand over to it) and, at the end of its
    # wait, answers and ends once its input is closed.
    env = mcp_env(app.home, TRAKO_KOVI_MCP_START_WAIT_MS="1500")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    try:
        run, replies, elapsed = mcp_call(env, timeout=30)
        assert run.returncode == 0, run.stderr
        assert [r["id"] for r in replies] == [1, 2]
        assert replies[1]["result"]["content"][0]["text"] == UNAVAILABLE
        assert elapsed < 15

        # The quit leaves the FIFO alone and goes on to stop the worker.
        app.process.send_signal(signal.SIGTERM)
        asked = time.monotonic()
        assert app.process.wait(timeout=15) == 0
        assert time.monotonic() - asked < 5
        worker.wait(timeout=10)  # ended by the quit, not by its 300 s
        assert stat.S_ISFIFO(os.lstat(bridge).st_mode)
    finally:
        if worker.poll() is None:
            os.killpg(worker.pid, signal.SIGKILL)
            worker.wait()
