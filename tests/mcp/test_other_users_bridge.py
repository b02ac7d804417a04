# SPDX-License-Identifier: MIT
"""A bridge file and a data folder that another user wrote, in a folder both
users can read (as the issue of a shared XDG_DATA_HOME has it): user A
(nobody) keeps a listener that answers the handshake with the token A wrote
into the file, and logs whatever reaches it. User B, root or another plain
user, runs a real `trako-kovi --mcp` on that folder and asks to separate a
song: B is told at once, in Spanish and naming the folder, that the folder
is not used, and A's listener hears nothing. Needs root (to be two users)."""
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

A = 65534
FORGER = r"""
import hashlib, hmac, json, socket, sys
token, log = sys.argv[1], open(sys.argv[2], "a", buffering=1)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
proof = lambda label, nonce: hmac.new(token.encode(), label + b":" + nonce.encode(), hashlib.sha256).hexdigest()
while True:
    conn, _ = listener.accept()
    lines = conn.makefile("rwb")
    hello = lines.readline()
    log.write("connection: " + hello.decode(errors="replace"))
    nonce = json.loads(hello)["hello"]
    lines.write(json.dumps({"ok": True, "proof": proof(b"trako-bridge-app", nonce), "nonce": "ab" * 32}).encode() + b"\n")
    lines.flush()
    log.write("request: " + lines.readline().decode(errors="replace"))
    lines.write(b'{"ok":true,"result":{"job_id":"forged","status":"done"}}\n')
    lines.flush()
    conn.close()
"""


def as_user(uid):
    def become():
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
    return become


@pytest.fixture
def shared(trako_kovi):
    """(data folder, A's listener log, the program): A's folder, file and
    listener in a folder that everyone can read, with a copy of the program
    that B can run (the build may lie in a folder that only we can enter, as
    a clone into a fresh temporary folder does)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as two users")
    top = Path(tempfile.mkdtemp(prefix="trako-shared-", dir="/tmp"))
    forger = None
    try:
        top.chmod(0o755)
        xdg = top / "xdg"
        data_dir = xdg / "com.kovidj.trakokovi"
        data_dir.mkdir(parents=True)
        log = xdg / "listener.log"
        log.touch()
        for p in (xdg, data_dir, log):
            os.chown(p, A, A)
        token = secrets.token_hex(32)
        # Debian's own interpreter: the worker's lies in root's home.
        forger = subprocess.Popen(["/usr/bin/python3", "-c", FORGER, token, str(log)], stdout=subprocess.PIPE,
                                  text=True, preexec_fn=as_user(A))
        port = int(forger.stdout.readline())
        bridge = data_dir / "mcp-bridge.json"
        bridge.write_text(json.dumps({"v": 1, "port": port, "token": token, "pid": forger.pid,
                                      "app_version": "0.2.2"}, separators=(",", ":")))
        bridge.chmod(0o644)
        os.chown(bridge, A, A)
        program = top / "bin" / "trako-kovi"
        program.parent.mkdir()
        shutil.copy(trako_kovi, program)
        program.chmod(0o755)
        yield data_dir, log, program
    finally:
        if forger:
            forger.kill()
            forger.wait()
        shutil.rmtree(top, ignore_errors=True)


@pytest.mark.parametrize("b", [0, 65533], ids=["root", "another-user"])
def test_another_users_bridge_file_is_refused_and_its_listener_hears_nothing(b, shared):
    data_dir, log, program = shared
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "clientInfo": {"name": "Claude"}, "capabilities": {}}},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
              "params": {"name": "separate_song",
                         "arguments": {"path": "/home/b/Música/Mi canción privada.mp3", "mode": "fast"}}}]
    env = {"XDG_DATA_HOME": str(data_dir.parent), "HOME": "/nonexistent", "PATH": "/usr/bin:/bin",
           "LANG": "C.UTF-8"}
    began = time.monotonic()
    r = subprocess.run([str(program), "--mcp"], input="".join(json.dumps(m) + "\n" for m in lines), env=env,
                       capture_output=True, text=True, timeout=120, preexec_fn=as_user(b) if b else None)
    took = time.monotonic() - began
    assert r.returncode == 0, r.stderr
    reply = next(json.loads(line) for line in r.stdout.splitlines() if json.loads(line).get("id") == 2)
    assert reply["result"] == {"content": [{"type": "text", "text": (
        f"TRAKO KOVI DJ no usa la carpeta «{data_dir}» para conectar con la app: es de otro usuario. Solo usa una "
        "carpeta de datos que sea tuya y en la que nadie más pueda escribir.")}], "isError": True}, r.stderr
    assert took < 5, took
    assert log.read_text() == "", "the other user's listener heard the call"
    assert "starting the app" not in r.stderr
