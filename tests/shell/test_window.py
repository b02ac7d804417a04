# SPDX-License-Identifier: MIT
# The real window and its page: commands and events through the real IPC,
# the page's policy, the asset protocol, media playback, opening a file's
# folder through the file manager, and files dropped on the window.
import http.server
import json
import os
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import SYSTEM_PYTHON, HERE, App, windows_of
from desktop_apps import without_system_apps
from waiting import wait_until

SHELL = "globalThis.__TRAKO_KOVI_SHELL__"


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    # The desktop's programs are the test's own: none opens a folder or an
    # address, whatever this machine has installed.
    a = App(home, extra_env=without_system_apps(tmp_path_factory.mktemp("share")))
    a.connect()
    yield a
    a.stop()


def test_window_maps_maximized_with_the_page(app, tmp_path):
    # The window manager maps and maximizes the window on its own time.
    visible = wait_until("the window", lambda: windows_of(app.process.pid, visible=True), 30)
    assert len(visible) == 1

    def net_wm_state():
        return subprocess.run(["xprop", "-id", visible[0], "_NET_WM_STATE"], capture_output=True, text=True).stdout
    wait_until("the window to be maximized", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in (state := net_wm_state())
               and "_NET_WM_STATE_MAXIMIZED_HORZ" in state, 30, detail=net_wm_state)
    name = subprocess.run(["xdotool", "getwindowname", visible[0]], capture_output=True, text=True).stdout.strip()
    assert name == "TRAKO KOVI DJ"
    shot = tmp_path / "window.png"

    def colours():
        subprocess.run(["import", "-window", visible[0], str(shot)], check=True)
        counted = subprocess.run(["convert", str(shot), "-format", "%k", "info:"], capture_output=True, text=True)
        return int(counted.stdout)
    # The page paints after it has loaded.
    wait_until("a painted page (a blank window has a handful of colours)", lambda: colours() > 20, 30,
               detail=lambda: f"{colours()} colours", interval=0.5)


def test_page_side_interface_is_complete_and_frozen(app):
    members = app.run(f"return Object.keys({SHELL}).sort()")
    assert members == ["announce", "appVersion", "assetUrl", "invoke", "listen", "onDragDrop", "openDialog", "restart",
                       "updater"]
    assert app.run(f"return Object.keys({SHELL}.updater).sort()") == ["check", "download", "downloadAndInstall", "install",
                                                                   "systemPackage"]
    # The build tree is the user's to write: no system package.
    assert app.run(f"return await {SHELL}.updater.systemPackage()") is False
    assert app.run(f"return Object.isFrozen({SHELL}.updater)") is True
    assert app.run(f"return Object.isFrozen({SHELL})") is True
    assert app.run(f"return await {SHELL}.appVersion()") == "0.2.2"
    # Said to a screen reader; nothing comes back.
    assert app.run(f"return await {SHELL}.announce('Prueba')") is None


@pytest.mark.parametrize(
    "command,args,expected",
    [
        ("settings_get", {}, {"ok": {"errorReports": True, "helpImprove": False}}),
        ("Settings_get", {}, {"error": "Command Settings_get not found"}),
        ("open_in_explorer", {}, {"error": "invalid args `path` for command `open_in_explorer`: "
                                           "command open_in_explorer missing required key path"}),
        ("open_in_explorer", {"path": 5}, {"error": "invalid args `path` for command `open_in_explorer`: "
                                                    "invalid type: integer `5`, expected a string"}),
        ("retry_ai_job", {"jobId": True}, {"error": "invalid args `jobId` for command `retry_ai_job`: "
                                                    "invalid type: boolean `true`, expected a string"}),
        ("open_url", {"url": "http://kovidj.com"}, {"error": "url_not_allowed"}),
        ("cancel_separation", {}, {"error": "No hay una separación en curso."}),
        ("test_throw", {}, {"error": "test body threw on the main thread"}),
        ("test_throw_task", {}, {"error": "test body threw on a task"}),
    ],
)
def test_commands_answer_once_with_their_reply_or_error(app, command, args, expected):
    assert app.invoke(command, args) == expected


def test_a_throwing_body_settles_its_call_exactly_once(app):
    # Many calls at once, direct and task rows: each promise settles once.
    got = app.run(f"""
        const calls = [];
        for (let i = 0; i < 20; i++) calls.push({SHELL}.invoke(i % 2 ? 'test_throw' : 'test_throw_task', {{}}));
        const settled = await Promise.allSettled(calls);
        return settled.map((s) => s.status);""")
    assert got == ["rejected"] * 20


def test_an_event_from_a_task_thread_reaches_a_page_listener(app):
    got = app.run(f"""
        const seen = [];
        const unlisten = await {SHELL}.listen('probe-event', (p) => seen.push(p));
        const reply = await {SHELL}.invoke('test_emit_from_task', {{ event: 'probe-event', value: {{ b: 1, a: [2] }} }});
        for (let i = 0; i < 1000 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
        unlisten();
        await {SHELL}.invoke('test_emit_from_task', {{ event: 'probe-event', value: 3 }});
        await new Promise((r) => setTimeout(r, 200));
        return {{ reply, seen }};""")
    assert got["reply"] == {"onMainThread": False}
    assert got["seen"] == [{"value": {"a": [2], "b": 1}}]


def test_a_fifo_in_place_of_an_assistants_file_is_refused_while_the_window_answers(app):
    # Nothing ever writes to these FIFOs: a plain read of either blocks for ever.
    config = app.env.get("XDG_CONFIG_HOME", "").strip()
    claude = Path(config if config.startswith("/") else app.home / ".config") / "Claude" / "claude_desktop_config.json"
    codex = Path(app.env.get("CODEX_HOME", "").strip() or app.home / ".codex") / "config.toml"
    fifos = [claude, codex]
    for fifo in fifos:
        fifo.parent.mkdir(parents=True, exist_ok=True)
        os.mkfifo(fifo)
    done = threading.Event()

    def free_after_the_deadline():
        # A call still blocked after 10 s is freed by a writer, so the test fails rather than hangs.
        if done.wait(10):
            return
        while not done.is_set():
            for fifo in fifos:
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            time.sleep(0.05)

    watchdog = threading.Thread(target=free_after_the_deadline, daemon=True)
    watchdog.start()
    try:
        got = app.run(f"""
            const call = (c, a) => {SHELL}.invoke(c, a).then((ok) => ({{ ok }}), (error) => ({{ error }}));
            const t0 = performance.now();
            const answers = await Promise.all([call('mcp_connect', {{ target: 'claude' }}),
                call('mcp_connect', {{ target: 'chatgpt' }}), call('mcp_connected_status', {{}}),
                call('settings_get', {{}})]);
            return {{ answers, ms: performance.now() - t0 }};""")
    finally:
        done.set()
        watchdog.join()
        for fifo in fifos:
            fifo.unlink()

    def refused(path):
        return {"error": f"No se modificó {path}: el archivo no se puede leer (no es un archivo normal). "
                         "Corrígelo o muévelo y vuelve a intentarlo."}

    connect_claude, connect_codex, status, settings = got["answers"]
    assert connect_claude == refused(claude)
    assert connect_codex == refused(codex)
    # Neither file can be read, so neither registration counts.
    registered = ("claude", "chatgpt", "claudeConfigured", "chatgptConfigured")
    assert {k: status["ok"][k] for k in registered} == dict.fromkeys(registered, False)
    assert settings == {"ok": {"errorReports": True, "helpImprove": False}}
    assert got["ms"] < 5000, "answered at once, the window's thread never blocked"


@pytest.fixture(scope="module")
def other_origin():
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(b"reached")

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()


def test_an_image_loads_from_the_asset_protocol_only_once_allowed(app, tmp_path):
    icon = tmp_path / "cover.png"
    subprocess.run(["convert", "-size", "8x8", "xc:red", str(icon)], check=True)
    load = f"""
        const img = new Image();
        const done = new Promise((r) => {{ img.onload = () => r('loaded'); img.onerror = () => r('refused'); }});
        img.src = {SHELL}.assetUrl({json.dumps(str(icon))});
        return await done;"""
    assert app.run(load) == "refused"
    assert app.invoke("test_allow_asset", {"path": str(icon)}) == {"ok": None}
    assert app.run(load) == "loaded"


def test_policy_blocks_an_inline_script_and_a_fetch_elsewhere(app, other_origin):
    # The violations are reported by events of their own, after the blocked steps: the script waits for both.
    got = app.run(f"""
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.append(s);
        let fetched;
        try {{ fetched = await (await fetch({json.dumps(other_origin)})).text(); }} catch (e) {{ fetched = 'blocked'; }}
        const reported = () => ['script-src', 'connect-src'].every((d) => violations.some((v) => v.startsWith(d)));
        for (let i = 0; i < 500 && !reported(); i++) await new Promise((r) => setTimeout(r, 20));
        return {{ ran: window.__inlineRan === true, fetched, violations }};""")
    assert got["ran"] is False
    assert got["fetched"] == "blocked"
    assert any(v.startswith("script-src") for v in got["violations"])
    assert any(v.startswith("connect-src") for v in got["violations"])


def test_asset_protocol_serves_only_allowed_files_with_ranges(app, tmp_path):
    allowed = tmp_path / "stem one.bin"
    allowed.write_bytes(bytes(range(256)) * 4)  # 1024 bytes
    other = tmp_path / "other.bin"
    other.write_bytes(b"x" * 10)
    # Loopback HTTP with this run's secret: GStreamer plays no custom scheme.
    url = app.run(f"return {SHELL}.assetUrl('/a b.flac')")
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/[0-9a-f]{64}/%2Fa%20b\.flac", url), url
    fetch = f"""
        const get = async (path, headers) => {{
          const r = await fetch({SHELL}.assetUrl(path), {{ headers }});
          const body = new Uint8Array(await r.arrayBuffer());
          return {{ status: r.status, length: body.length, first: body[0], range: r.headers.get('content-range') }};
        }};"""
    # fetch is the page policy's to refuse (connect-src), so the answers are
    # read from a view of the same web context without a policy.
    before = app.run("@aux " + fetch + f"return await get({json.dumps(str(allowed))});")
    assert before["status"] == 403
    assert app.invoke("test_allow_asset", {"path": str(allowed)}) == {"ok": None}
    got = app.run("@aux " + fetch + f"""
        return [await get({json.dumps(str(allowed))}),
                await get({json.dumps(str(allowed))}, {{ Range: 'bytes=0-99' }}),
                await get({json.dumps(str(allowed))}, {{ Range: 'bytes=1000-' }}),
                await get({json.dumps(str(other))}),
                await get({json.dumps(str(tmp_path / '..' / tmp_path.name / other.name))})];""")
    assert got[0] == {"status": 200, "length": 1024, "first": 0, "range": None}
    assert got[1] == {"status": 206, "length": 100, "first": 0, "range": "bytes 0-99/1024"}
    # 1000 % 256 = 232: the byte at offset 1000.
    assert got[2] == {"status": 206, "length": 24, "first": 232, "range": "bytes 1000-1023/1024"}
    assert got[3]["status"] == 403 and got[4]["status"] == 403


@pytest.mark.parametrize("name,codec", [("vocals.flac", []), ("drums.wav", []),
                                        ("bass.mp3", ["-c:a", "libmp3lame", "-b:a", "320k"])])
def test_a_stem_plays_in_an_audio_element(app, tmp_path, name, codec):
    stem = tmp_path / name
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=4", "-ac", "2", "-ar", "44100", *codec, str(stem)], check=True)
    assert app.invoke("test_allow_asset", {"path": str(stem)}) == {"ok": None}
    # As the studio plays its stems: CORS-enabled, for Web Audio to read.
    got = app.run(f"""
        const audio = new Audio();
        audio.crossOrigin = 'anonymous';
        audio.src = {SHELL}.assetUrl({json.dumps(str(stem))});
        audio.muted = true;
        await audio.play();
        const started = performance.now();
        while (audio.currentTime <= 0.3 && !audio.error && performance.now() - started < 20000)
          await new Promise((r) => setTimeout(r, 50));
        const t = audio.currentTime;
        audio.currentTime = 3;
        await new Promise((r) => audio.addEventListener('seeked', r, {{ once: true }}));
        const after = audio.currentTime;
        audio.pause();
        return {{ t, after, duration: audio.duration, error: audio.error && audio.error.message }};""")
    assert got["error"] is None
    assert got["t"] > 0.3
    assert got["after"] >= 3.0
    assert abs(got["duration"] - 4.0) < 0.1


def test_open_in_explorer_shows_a_file_through_the_file_manager(app, tmp_path):
    calls = tmp_path / "calls.jsonl"
    fm = subprocess.Popen([SYSTEM_PYTHON, str(HERE / "fake_file_manager.py"), str(calls)], stdout=subprocess.PIPE,
                          text=True)
    try:
        assert fm.stdout.readline().strip() == "ready"
        song = tmp_path / "mi canción.flac"
        song.write_bytes(b"fLaC")
        before = song.stat()
        assert app.invoke("open_in_explorer", {"path": str(song)}) == {"ok": None}
        # The fake writes its line after creating the file: wait for the line.
        wait_until("the file manager's call", lambda: calls.exists() and calls.read_text().endswith("\n"), 30,
                   interval=0.05)
        lines = [json.loads(l) for l in calls.read_text().splitlines()]
        assert lines == [{"method": "ShowItems", "items": [song.as_uri()], "startup_id": ""}]
        assert song.stat().st_atime_ns == before.st_atime_ns  # never read, so never opened
    finally:
        fm.terminate()
        fm.wait(timeout=10)


def test_open_in_explorer_without_a_program_for_folders_names_the_folder_in_spanish(app, tmp_path):
    # No file manager on this session's bus; and the test's desktop has no
    # program for folders either.
    handler = subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio; "
                              "print(bool(Gio.AppInfo.get_default_for_type('inode/directory', False)))"],
                             env=app.env, capture_output=True, text=True)
    assert handler.stdout.strip() == "False", handler.stdout + handler.stderr
    song = tmp_path / "mi canción.flac"
    song.write_bytes(b"fLaC")
    # "Abrir carpeta" opens the folder; "Mostrar" shows a file in its
    # folder, which then has to be opened the same way. Both name it in
    # Spanish, for the user to open by hand (the page puts "No se pudo abrir
    # la carpeta: " or "No se pudo mostrar la pista: " before it).
    said = "no se encontró ningún programa para abrir carpetas; abre a mano la carpeta " + str(tmp_path)
    assert app.invoke("open_in_explorer", {"path": str(tmp_path)}) == {"error": said}
    assert app.invoke("open_in_explorer", {"path": str(song)}) == {"error": said}
    assert "No application is registered" in app.log_text(), "GLib's own text stays in the log"


def test_files_dropped_on_the_window_reach_the_page_with_their_paths(app, tmp_path):
    song = tmp_path / "drop me.wav"
    song.write_bytes(b"RIFF")
    app.run(f"""
        globalThis.__drops = [];
        await {SHELL}.onDragDrop((e) => globalThis.__drops.push(e));
        return true;""")
    window = windows_of(app.process.pid, visible=True)[0]
    source = subprocess.Popen([SYSTEM_PYTHON, str(HERE / "drag_source.py"), song.as_uri(), window],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        source.wait(timeout=30)
    except subprocess.TimeoutExpired:
        source.kill()
        pytest.fail("the drag did not finish")
    drops = wait_until("the drop", lambda: (d := app.run("return globalThis.__drops"))
                       and any(e["type"] == "drop" for e in d) and d, 30,
                       detail=lambda: (app.run("return globalThis.__drops"), source.stderr.read() if source.stderr
                                       else ""), interval=0.1)
    types = [d["type"] for d in drops]
    assert types[0] == "enter" and types[-1] == "drop", (types, source.stderr.read() if source.stderr else "")
    assert drops[0]["paths"] == [str(song)] and drops[-1]["paths"] == [str(song)]
    assert all(d["paths"] == [] for d in drops if d["type"] == "over")

