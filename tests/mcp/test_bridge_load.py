# SPDX-License-Identifier: MIT
"""The bridge of the headless application under load and under another
user's connections, as real `trako-kovi --mcp` processes meet it: a bridge
that serves and refuses all it can answers calls busy and starts no second
copy; silent connections of the user give their slots back; another user's
connections take none, also where the kernel refuses its socket lookup; a
client on a dual-stack socket is served, also there; a crashed application
is still started, and so is one whose file names a process that has nothing
listening; assistants that call one after another are never told busy."""
import hashlib
import hmac
import json
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import HERE, Host, start_host

APP_LABEL = b"trako-bridge-app"
HOST_LABEL = b"trako-bridge-host"
BUSY = "TRAKO KOVI DJ está atendiendo otras peticiones. Inténtalo de nuevo en unos segundos."
UNAVAILABLE = "No se pudo abrir TRAKO KOVI DJ. Ábrela a mano, inicia sesión y vuelve a intentarlo."
NOBODY = 65534


def proof(token, label, nonce):
    return hmac.new(token.encode(), label + b":" + nonce.encode(), hashlib.sha256).hexdigest()


def bridge_info(host):
    return json.loads((host.data_dir / "mcp-bridge.json").read_text())


def mcp_calls(trako_kovi, env, count):
    """COUNT `--mcp` processes at once (mcp_calls.py): their answers, their
    standard error, and the processes they left behind."""
    r = subprocess.run([sys.executable, str(HERE / "mcp_calls.py"), str(trako_kovi), str(count)], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def proved_call(info, conn=None):
    """A connection (`conn`, else a new one) that has sent a proved
    list_modes request; its answer is read with .makefile().readline()."""
    conn = conn or socket.create_connection(("127.0.0.1", info["port"]), timeout=60)
    lines = conn.makefile("rb")
    nonce = secrets.token_hex(32)
    conn.sendall(json.dumps({"hello": nonce}).encode() + b"\n")
    greeting = json.loads(lines.readline())
    assert hmac.compare_digest(greeting["proof"], proof(info["token"], APP_LABEL, nonce))
    conn.sendall(json.dumps({"tool": "list_modes", "arguments": {}, "client": None,
                             "token": proof(info["token"], HOST_LABEL, greeting["nonce"])}).encode() + b"\n")
    return conn, lines


class SilentConnections:
    """`count` connections of ours that send nothing, each opened again as
    soon as the application ends it, until stopped."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def run(self):
        conns = [self.open() for _ in range(self.count)]
        while not self.stopped.is_set():
            ready, _, _ = select.select(conns, [], [], 0.05)
            for conn in ready:
                conns.remove(conn)
                conn.close()
                conns.append(self.open())
        for conn in conns:
            conn.close()

    def stop(self):
        self.stopped.set()
        self.thread.join()


@pytest.fixture(scope="module")
def held_host(tmp_path_factory):
    """The headless application with every tool call held until `release` exists."""
    release = tmp_path_factory.mktemp("hold") / "release"
    h = start_host(tmp_path_factory, TRAKO_MCP_HOST_HOLD=release)
    h.release = release
    yield h
    release.touch()
    h.stop()


def test_full_bridge_answers_fifty_calls_busy_and_starts_nothing(held_host, trako_kovi):
    info = bridge_info(held_host)
    # Eight proved calls held in their tool: every served slot is taken. Eight
    # silent connections take the busy replies; the next ones are closed
    # without a word.
    held = [proved_call(info) for _ in range(8)]
    silent = SilentConnections(info["port"], 8)
    try:
        time.sleep(0.2)
        out = mcp_calls(trako_kovi, held_host.env(), 50)
    finally:
        silent.stop()
    assert out["answers"] == [{"isError": True, "text": BUSY}] * 50
    assert out["left_behind"] == 0
    assert not any("starting the app" in text for text in out["stderr"])

    # Released, the held calls are answered, and so is the next call.
    held_host.release.touch()
    for conn, lines in held:
        assert json.loads(lines.readline())["ok"] is True
        conn.close()
    again = mcp_calls(trako_kovi, held_host.env(), 1)
    assert again["answers"][0]["isError"] is False
    assert [m["id"] for m in json.loads(again["answers"][0]["text"])["modes"]][0] == "fast"
    assert again["left_behind"] == 0


def test_silent_connections_of_the_user_give_their_slots_back(host, trako_kovi):
    info = bridge_info(host)
    # Eight connections served, eight more refused as busy: each says nothing.
    silent = [socket.create_connection(("127.0.0.1", info["port"]), timeout=10) for _ in range(16)]
    try:
        time.sleep(0.1)
        started = time.monotonic()
        out = mcp_calls(trako_kovi, host.env(TRAKO_KOVI_MCP_START_WAIT_MS="8000"), 1)
        took = time.monotonic() - started
    finally:
        for conn in silent:
            conn.close()
    assert out["answers"][0]["isError"] is False, out
    assert json.loads(out["answers"][0]["text"])["modes"]
    assert out["left_behind"] == 0
    assert "starting the app" not in out["stderr"][0]
    assert took < 6


class DrippingPeers:
    """Connections of ours without the token, opened in waves: each sends a
    first line too long to be read (65,537 bytes), then one byte every
    `every` seconds for as long as the application keeps it open. Records
    when each was opened and when the application ended it."""

    def __init__(self, port, waves, per_wave, gap, every):
        self.port, self.waves, self.per_wave, self.gap, self.every = port, waves, per_wave, gap, every
        self.opened, self.ended = [], {}
        self.all_opened = threading.Event()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        conns = {}
        next_wave, waves_left, next_drip = time.monotonic(), self.waves, {}
        while not self.stopped.is_set():
            now = time.monotonic()
            if waves_left and now >= next_wave:
                for _ in range(self.per_wave):
                    conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                    conn.sendall(b"a" * 65537)
                    conn.setblocking(False)
                    conns[conn] = len(self.opened)
                    self.opened.append(time.monotonic())
                    next_drip[conn] = time.monotonic() + self.every
                waves_left -= 1
                next_wave = now + self.gap
                if not waves_left:
                    self.all_opened.set()
            ready, _, _ = select.select(list(conns), [], [], 0.02)
            for conn in ready:
                try:
                    if conn.recv(4096):
                        continue  # the refusal
                except OSError:
                    pass
                self.ended[conns.pop(conn)] = time.monotonic()
                conn.close()
            for conn in list(conns):
                if time.monotonic() >= next_drip[conn]:
                    next_drip[conn] = time.monotonic() + self.every
                    try:
                        conn.send(b"a")
                    except OSError:
                        self.ended[conns.pop(conn)] = time.monotonic()
                        conn.close()
        for conn in conns:
            conn.close()

    def lives(self):
        """How long the application kept each one open (None: still open)."""
        return [self.ended[i] - at if i in self.ended else None for i, at in enumerate(self.opened)]

    def stop(self):
        self.stopped.set()
        self.thread.join()


def test_peers_dripping_after_a_refused_line_are_closed_by_the_deadline_and_hold_no_call(host, trako_kovi):
    info = bridge_info(host)
    # Sixteen peers without the token, two waves of eight: each is refused
    # its first line as too large, then drips a byte every half second.
    peers = DrippingPeers(info["port"], waves=2, per_wave=8, gap=0.6, every=0.5)
    took, mcp = [], None
    try:
        assert peers.all_opened.wait(30)
        time.sleep(0.3)
        # An assistant's calls meanwhile are answered at once.
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            started = time.monotonic()
            conn, lines = proved_call(info, socket.create_connection(("127.0.0.1", info["port"]), timeout=5))
            reply = json.loads(lines.readline())
            took.append(time.monotonic() - started)
            conn.close()
            assert reply["ok"] is True, reply
            time.sleep(0.25)
        mcp = mcp_calls(trako_kovi, host.env(), 1)
        # Every peer is closed within the connection deadline (10 s) of its
        # acceptance, dripping or not.
        wait_for = time.monotonic() + 15
        while None in peers.lives() and time.monotonic() < wait_for:
            time.sleep(0.1)
    finally:
        peers.stop()
    lives = peers.lives()
    print(f"calls answered in {max(took):.3f} s at most; peers closed after {max(l or 99 for l in lives):.1f} s at most")
    assert None not in lives, lives
    assert max(lives) < 10, lives
    assert max(took) < 1, took
    assert mcp["answers"][0]["isError"] is False, mcp
    assert json.loads(mcp["answers"][0]["text"])["modes"]
    assert mcp["left_behind"] == 0


# Another user's program: keeps COUNT connections to the port, opening each
# again as soon as it is ended, until its standard input closes; then prints
# how many it opened, how many brought a byte, and the longest one's life.
FILLER = r"""
import json, select, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
def open_one():
    return socket.create_connection(("127.0.0.1", port), timeout=10), time.monotonic()
conns = dict(open_one() for _ in range(count))
opened, got_bytes, longest = count, 0, 0.0
print("holding", flush=True)
while True:
    ready, _, _ = select.select(list(conns) + [sys.stdin], [], [], 0.05)
    if sys.stdin in ready:
        break
    for conn in ready:
        if conn.recv(4096):
            got_bytes += 1
            continue
        longest = max(longest, time.monotonic() - conns.pop(conn))
        conn.close()
        new, at = open_one()
        conns[new] = at
        opened += 1
now = time.monotonic()
longest = max([longest] + [now - at for at in conns.values()])
print(json.dumps({"opened": opened, "got_bytes": got_bytes, "longest": longest}), flush=True)
"""


@pytest.mark.parametrize("lookup", ["kernel", "refused"])
def test_another_user_filling_the_port_keeps_no_slot_from_the_user(lookup, request, trako_kovi):
    if os.geteuid() != 0:
        pytest.skip("needs root to run a program as another user")
    # The system's interpreter: the worker's may lie in a folder only we can enter.
    python = shutil.which("python3", path="/usr/bin:/bin")
    if not python:
        pytest.skip("no system python3")
    # Refused: the application and the calls alike find no socket lookup,
    # and the owners come from the system's socket tables.
    host = request.getfixturevalue("host" if lookup == "kernel" else "host_without_sock_diag")
    info = bridge_info(host)
    filler = subprocess.Popen([python, "-c", FILLER, str(info["port"]), "40"], user=NOBODY,
                              group=NOBODY, extra_groups=[], cwd="/", env={"PATH": "/usr/bin:/bin"},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert filler.stdout.readline().strip() == "holding"
        time.sleep(0.5)
        out = mcp_calls(trako_kovi, host.env(**host.calls_env), 3)
        time.sleep(0.5)
    finally:
        filler.stdin.close()
        stats = json.loads(filler.stdout.readline())
        filler.wait(timeout=30)
    assert [a["isError"] for a in out["answers"]] == [False] * 3, out
    assert out["left_behind"] == 0
    # Each of its connections was ended at once, with nothing said to it: well
    # before a connection that never proves itself is ended (1 s), though a
    # busy machine may keep it a few hundred ms.
    assert stats["got_bytes"] == 0
    assert stats["opened"] > 40
    assert stats["longest"] < 0.8, stats


@pytest.mark.parametrize("lookup", ["kernel", "refused"])
def test_a_dual_stack_client_is_served(lookup, request):
    # An IPv6 socket connected to ::ffff:127.0.0.1 is listed in the socket
    # table tcp6, the application's end in tcp: where the kernel refuses its
    # lookup, the owner is still found, in the other table.
    if not socket.has_ipv6:
        pytest.skip("no IPv6 here")
    host = request.getfixturevalue("host" if lookup == "kernel" else "host_without_sock_diag")
    info = bridge_info(host)
    for _ in range(20):
        conn = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        conn.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        conn.settimeout(10)
        conn.connect(("::ffff:127.0.0.1", info["port"]))
        conn, lines = proved_call(info, conn)
        assert json.loads(lines.readline())["ok"] is True
        conn.close()


def test_crashed_app_is_started_again(tmp_path_factory, trako_kovi):
    h = start_host(tmp_path_factory)
    try:
        h.process.send_signal(signal.SIGKILL)
        h.process.wait(timeout=10)
    finally:
        h.stop()
    # Its bridge file stays behind, naming a process that is gone.
    assert (h.data_dir / "mcp-bridge.json").exists()
    env = h.env()
    out = mcp_calls(trako_kovi, env, 1)
    assert out["answers"] == [{"isError": True, "text": UNAVAILABLE}]
    assert out["stderr"][0].count("starting the app") == 1
    # The started copy (no display: it cannot come up) was a process of its own.
    assert out["left_behind"] == 1


def test_file_naming_a_live_process_with_nothing_on_its_port_starts_the_app_once(tmp_path_factory, trako_kovi,
                                                                                 no_sock_diag):
    # A bridge file left behind by a crashed run: its process id now belongs
    # to another live process (one of ours, holding no socket), and nothing
    # listens on its port. Without the socket lookup nobody can say which
    # process holds what, but the refused connection tells that nothing does.
    h = Host(tmp_path_factory.mktemp("stale"))
    other = subprocess.Popen(["sleep", "120"])
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    h.data_dir.mkdir(parents=True)
    (h.data_dir / "mcp-bridge.json").write_text(json.dumps(
        {"v": 1, "port": port, "token": "5" * 64, "pid": other.pid, "app_version": "0.2.2"}, separators=(",", ":")))
    try:
        out = mcp_calls(trako_kovi, h.env(**no_sock_diag), 1)
    finally:
        other.kill()
        other.wait()
    # Started once; the copy (no display: it cannot come up) is waited for
    # the start-up wait (1.5 s), then the call gives up.
    assert out["answers"] == [{"isError": True, "text": UNAVAILABLE}], out
    assert out["stderr"][0].count("starting the app") == 1
    assert out["left_behind"] == 1


def test_eight_assistants_calling_one_after_another_are_never_busy(host, npm_modules, trako_kovi):
    # Each assistant sends its next call the moment the last one is answered,
    # so a finished call must no longer count when the next one comes.
    r = subprocess.run(["node", str(HERE / "sequential_clients.mjs"), str(npm_modules), str(trako_kovi), "8", "2000"],
                       capture_output=True, text=True, env=host.env(), timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().split("\n")[-1])
    print(f"8 x 2000 calls in {out['seconds']:.1f} s")
    assert out["answered"] == 16000
    assert (out["errors"], out["texts"]) == (0, {})
