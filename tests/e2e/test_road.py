# SPDX-License-Identifier: MIT
"""A new user's road through the real window, in order: the first look,
whose update check finds the app up to date and leaves no error; browser
sign-in with the service's stand-in; the engine install (cut half way, then
resumed with a byte range); the settings' update check; a song dropped on
the window and separated with the "fast" profile by the tiny model, opened
and played as the Studio does, a mix and a .stem.mp4 exported from it, the
job in the history and deleted; a short song separated with each of the ten
modes, the models a mode needs downloaded at its first use; then the faults:
the worker killed in the middle of a job, and a second start of the program
while one runs. A step that needs what an earlier one leaves (the engine
installed, a separated job) says so: when that one fails, it is skipped
with a reason naming it, and the steps that need nothing of it still run."""
import base64
import json
import os
import re
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from conftest import (SHELL, SYSTEM_PYTHON, DemoApp, TrayHost, alive, descendants, drop_file, ffprobe,
                      make_song, need, need_assistants, sdk_client, sdk_result, wait_until, xdotool)
from processes import cmdline
from studio_clock import clock, sample

RATE = 44100
FOUR_STEMS = ["vocals", "drums", "bass", "other"]
SIX_STEMS = ["vocals", "drums", "bass", "guitar", "piano", "other"]
# The ten modes as the Separate screen asks for them (its request's model
# and shifts for the profile), and the stems of each, in order.
MODES = {
    "fast": ("htdemucs", 1, FOUR_STEMS),
    "quality": ("htdemucs_ft", 2, FOUR_STEMS),
    "max": ("htdemucs_ft", 10, FOUR_STEMS),
    "roformer": ("bs_roformer", 1, ["vocals", "instrumental"]),
    "hybrid": ("hybrid_roformer", 2, FOUR_STEMS),
    "six": ("htdemucs_6s", 2, SIX_STEMS),
    "six_max": ("htdemucs_6s", 10, SIX_STEMS),
    "six_premium": ("hybrid_roformer_6s", 2, SIX_STEMS),
    "kit_dj": ("kit_dj", 2, ["vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other"]),
    "sing": ("sing", 1, ["lead", "backing", "instrumental"]),
}


@pytest.fixture(scope="module")
def tray(tmp_path_factory):
    host = TrayHost(tmp_path_factory.mktemp("tray"))
    yield host
    host.stop()


@pytest.fixture(scope="module")
def app(road, standin, tray, tmp_path_factory):
    a = DemoApp(road, tmp_path_factory.mktemp("user"), standin)
    a.connect()
    yield a
    a.stop()


@pytest.fixture(scope="module")
def done():
    """What the earlier steps of the road left for the later ones."""
    return {}


def account_file(app):
    return json.loads((app.data_dir / "account.json").read_text())


def test_the_first_look_finds_the_app_up_to_date_and_keeps_no_error(app, standin, road):
    # Shortly after the page starts it asks for the version policy and the
    # release manifest; the stand-in offers the version the app runs.
    wait_until("the start-up update check", lambda: "is not newer than" in app.log_text(), 30, detail=app.log_text)
    assert [r["path"] for r in standin.requests("/trako/app-update/")] == ["/trako/app-update/latest.json"]
    assert [r["method"] for r in standin.requests("/trako/app-version")] == ["GET"]
    assert app.ok("app_version_policy")["latestVersion"] == road["release"]
    assert account_file(app)["recent_errors"] == []
    assert app.ok("report_preview", {"attachLog": True, "attachSystem": False})["recent_errors"] is None


@pytest.mark.leaves("signed in")
def test_signing_in_goes_through_the_browser_and_back_by_deep_link(app, standin, road):
    app.wait_text("Inicia sesión")
    assert app.ok("account_state")["signedIn"] is False
    # The engine package will come slowly the first time, so that the
    # service can be cut while it downloads (the setup starts on its own).
    standin.set_file("downloads.json", {road["engine_package"]: ["throttle:65536"]})
    app.click("button", "^Continuar con Google$")
    app.wait_text("Preparando TRAKO")
    state = app.ok("account_state")
    assert state["signedIn"] and state["email"] == "dj.prueba@example.com" and state["djName"] == "DJ Prueba"
    visited = (app.home / "browser.log").read_text().splitlines()
    assert visited[0].startswith(standin.base + "/auth/google/start?")
    assert visited[1].startswith("trakokovi://oauth?ticket=")
    assert [r["path"] for r in standin.requests("/auth/complete")] == ["/auth/complete"]
    assert [e["status"] for e in app.events("account-login")] == ["waiting", "signed-in"]
    assert account_file(app)["email"] == "dj.prueba@example.com"
    app.screenshot("01-signed-in")


@pytest.mark.needs("signed in")
@pytest.mark.leaves("engine installed")
def test_the_engine_install_is_cut_then_resumed_with_a_range_to_done(app, standin, road):
    engine_zip, models_zip = road["engine_package"], road["models_package"]
    part = app.engine_home / "downloads" / (engine_zip + ".part")
    wait_until("part of the engine package", lambda: part.exists() and part.stat().st_size >= 64 * 1024, 30)
    standin.cut()
    # The retries find no service; the install ends with the file's error
    # and the screen offers to retry.
    failed = app.wait_event("engine-progress", lambda e: e["state"] == "error", 60)
    assert failed["file"] == engine_zip and failed["error"].startswith("No se pudo conectar con KOVI DJ."), failed
    app.wait_text("No se pudo conectar con KOVI DJ")
    assert app.find("button", "^Reintentar$")
    kept = part.stat().st_size
    assert kept >= 64 * 1024
    # The install's task saves its failure to the account as it ends, after the event.
    wait_until("the failed install among the account's recent errors", lambda: any(
        "engine_install: No se pudo conectar con KOVI DJ." in e for e in account_file(app)["recent_errors"]), 30,
        detail=lambda: account_file(app)["recent_errors"])
    app.screenshot("02-engine-install-cut")

    standin.start()
    app.clear_events("engine-progress")
    app.click("button", "^Reintentar$")
    app.wait_event("engine-progress", lambda e: e["state"] == "done" and e["file"] == "", 120)
    events = app.events("engine-progress")
    for name in (engine_zip, models_zip):
        states = [e["state"] for e in events if e["file"] == name]
        assert states[-3:] == ["verifying", "unpacking", "done"], (name, states)
    progress = [e for e in events if e["file"] == engine_zip and e["state"] == "downloading"]
    assert progress and progress[0]["received"] >= kept and progress[-1]["received"] == progress[-1]["total"]
    ranged = [dict(r["headers"]).get("Range") for r in standin.requests("/files/" + engine_zip)]
    assert ranged[-1] == f"bytes={kept}-", ranged

    # The app moves on to its frame.
    wait_until("the app's frame", lambda: app.run("return !!document.querySelector('nav.rail')"), 30)
    status = app.ok("engine_status")
    assert status["installed"] is True and status["missing"] == []
    installed = json.loads((app.engine_home / "installed.json").read_text())
    assert sorted(installed["files"]) == sorted([engine_zip, models_zip])
    assert (app.engine_home / "engine" / "bin" / "python3").is_file()
    assert (app.engine_home / "hf-home" / "hub").is_dir()
    app.screenshot("03-engine-installed")


@pytest.mark.needs("engine installed")
def test_searching_for_updates_in_the_settings_says_the_app_is_up_to_date(app, standin, road):
    errors = account_file(app)["recent_errors"]
    checks = len(standin.requests("/trako/app-update/latest.json"))
    app.click("nav.rail button", "^Ajustes$")
    app.click(".settings-nav button", "^Acerca de TRAKO$")
    app.click("button", "^Buscar actualizaciones$")
    app.wait_text(re.escape(f"Tienes la última versión ({road['release']})."))
    assert len(standin.requests("/trako/app-update/latest.json")) == checks + 1
    assert account_file(app)["recent_errors"] == errors
    app.screenshot("03-up-to-date")
    app.click("button", "^Cerrar ajustes$")
    wait_until("the settings to close", lambda: not app.run("return !!document.querySelector('.settings-dialog')"), 10)


def drop_and_start(app, song, kind="Separación estándar", quality="Rápida", tracks=4):
    """Drops a song on the window and starts it from the Separate screen with
    that separation type and, for a type that offers one, quality level
    (by default a fast four-stem separation)."""
    app.click("nav.rail button", "^Separar$")
    drop_file(app, song)
    app.wait_text(re.escape(song.stem))
    app.click("[role=radio]", kind)
    if quality:
        app.run("document.querySelector('details.adv').open = true; return true;")
        app.click("[role=radio]", f"^{quality}$")
    app.clear_events("separation-progress")
    # Enabled once the tool check has answered: it starts the engine's Python
    # and PyTorch, which took over 30 s at a load of 60 on 8 cores; the app
    # itself waits 120 s for it.
    app.click("button.cta", f"^Separar {tracks} pistas$", timeout=120)


@pytest.mark.needs("engine installed")
@pytest.mark.leaves("a separated job")
def test_a_dropped_song_separates_with_the_fast_profile(app, tmp_path_factory, done):
    song = make_song(tmp_path_factory.mktemp("music") / "Canción de prueba.mp3", seconds=4.0)
    drop_and_start(app, song)
    finished = app.wait_event("separation-progress", lambda e: e["stage"] in ("finished", "error"), 240)
    assert finished["stage"] == "finished", finished
    events = app.events("separation-progress")
    stages = [e["stage"] for e in events]
    assert stages[0] == "init" and "separate" in stages and "done" in stages
    assert all(e["raw"] is None or "profile" not in e["raw"] or e["raw"]["profile"] == "fast" for e in events)
    [done_event] = [e for e in events if e["stage"] == "done"]
    job = Path(done_event["manifest"]).parent
    manifest = json.loads((job / "manifest.json").read_text())
    stems = {name: Path(path) for name, path in manifest["stems"].items()}
    assert sorted(stems) == sorted(FOUR_STEMS)
    for path in stems.values():
        assert path.is_file() and path.parent == job / "stems"
    assert not (app.home / "network-attempts.log").exists() or not (app.home / "network-attempts.log").read_text()
    done.update(job=job, stems=stems, song=song)
    app.screenshot("04-separated")


@pytest.mark.needs("a separated job")
@pytest.mark.leaves("the job in the Studio")
def test_the_studio_opens_the_job_draws_its_waveforms_and_plays_its_stems_together(app, done):
    job, stems = done["job"], done["stems"]
    session = app.ok("open_job", {"dir": str(job)})
    assert Path(session["dir"]) == job and session["profile"] == "fast"
    for slot, path in enumerate(stems.values()):
        wave = app.ok("load_waveform", {"path": str(path), "slot": str(slot)})
        assert abs(wave["duration"] - 4.0) < 0.1 and wave["peaks"] and max(wave["peaks"]) > 0
    # The Studio itself: the job opens in it and its own player plays the
    # four stems on one audio graph, its clock running, each stem's sound
    # placed at the playhead (judged by the player, not by how long it took).
    if app.find(".toast button", "^Abrir en el estudio$"):
        app.click(".toast button", "^Abrir en el estudio$")
    else:
        app.click("nav.rail button", "^Estudio$")
    app.click("button", "^Reproducir$", timeout=60)
    # A start waits for every stem's first second of sound: at a load of 100
    # on 8 cores the clock still stood at 0 3.5 s after the click (the window
    # tests allow 30 s for it); from then on it runs.
    wait_until("the player's clock to run", lambda: clock(app)["t"] > 0, 30, detail=lambda: clock(app))
    report = sample(app, 2.5)
    assert not report["errors"] and not report["alerts"], report
    assert report["last"] - report["first"] > 1, report
    assert sorted(report["covered"]) == sorted(stems) and all(n > 0 for n in report["covered"].values()), report
    app.screenshot("05-studio")
    app.pause_studio()


@pytest.mark.needs("the job in the Studio")
def test_an_exported_mix_lasts_its_range(app, done):
    job, stems = done["job"], done["stems"]
    # From the Studio without a cut: the whole song.
    app.click("button", "^Exportar mezcla")
    saved = app.wait_text(r"Mezcla guardada: (\S+)").group(1)
    whole = job / saved
    assert abs(float(ffprobe(whole)["format"]["duration"]) - 4.0) < 0.05
    # A range, as the Studio's cut sends it.
    request = {"outputDir": str(job), "format": "wav", "label": "Recorte", "range": {"start": 0.5, "end": 3.0},
               "stems": [{"path": str(stems["vocals"]), "gain": 1}, {"path": str(stems["drums"]), "gain": 0.5}]}
    out = Path(app.ok("export_mix", {"request": request}))
    assert out.parent == job and out.suffix == ".wav"
    info = ffprobe(out)
    assert abs(float(info["format"]["duration"]) - 2.5) <= 1 / RATE * 2


@pytest.mark.needs("a separated job")
def test_an_exported_stem_mp4_reads_back_with_its_tracks_and_stem_box(app, done):
    job, stems = done["job"], done["stems"]
    out = Path(app.ok("export_ni_stems", {"request": {"outputDir": str(job), "label": "Canción de prueba",
                                                      "stems": {k: str(v) for k, v in stems.items()}}}))
    assert out.name.endswith(".stem.mp4") and out.parent == job
    info = ffprobe(out)
    assert [s["codec_name"] for s in info["streams"]] == ["aac"] * 5
    assert [s["tags"]["handler_name"] for s in info["streams"]] == ["Master", "Drums", "Bass", "Melody", "Vocals"]
    # The NI Stems box as mutagen reads it.
    script = ("import json, sys\nfrom mutagen.mp4 import MP4, Atoms\n"
              "MP4(sys.argv[1])\n"
              "with open(sys.argv[1], 'rb') as f:\n"
              "    atoms = Atoms(f)\n"
              "    ok, data = atoms.path(b'moov', b'udta', b'stem')[-1].read(f)\n"
              "print(json.dumps(json.loads(data)))\n")
    box = json.loads(subprocess.run([SYSTEM_PYTHON, "-c", script, str(out)], capture_output=True, text=True,
                                    check=True).stdout)
    assert [s["name"] for s in box["stems"]] == ["Drums", "Bass", "Melody", "Vocals"]


@pytest.mark.needs("a separated job")
def test_the_job_is_in_the_history_and_is_deleted(app, done):
    job = done["job"]
    jobs = app.ok("list_jobs", {"extraDirs": []})
    [entry] = [j for j in jobs if Path(j["dir"]) == job]
    assert entry["stemCount"] == 4
    app.click("nav.rail button", "^Historial$")
    app.wait_text(re.escape(done["song"].stem))
    app.screenshot("06-history")
    assert app.ok("delete_job", {"dir": str(job), "extraDirs": []}) is None
    assert not job.exists()
    assert all(Path(j["dir"]) != job for j in app.ok("list_jobs", {"extraDirs": []}))


def listen_in_order(app):
    """Keeps the download and worker events the page gets in one list, in the
    order they arrive."""
    app.run(f"""globalThis.__order = [];
        await {SHELL}.listen('engine-progress', (p) => globalThis.__order.push(p.file + ' ' + p.state));
        await {SHELL}.listen('separation-progress', (p) => globalThis.__order.push('worker ' + p.stage));
        return true;""")


class ModelDownloads:
    """What one separation start fetched of the on-demand model packages:
    the links it asked the stand-in for and its events."""

    def __init__(self, app, standin, road):
        self.app, self.standin, self.shelf = app, standin, Path(road["shelf"])
        self.seen = len(standin.requests("/trako/files/link"))
        app.clear_events("engine-progress")
        app.run("globalThis.__order = []; return true;")

    def check(self, expected):
        """The start fetched exactly `expected`, each verified, unpacked,
        recorded as installed and in the engine's models folder before the
        worker's first event."""
        asked = [json.loads(base64.b64decode(r["body_b64"]))["name"]
                 for r in self.standin.requests("/trako/files/link")[self.seen:]]
        assert sorted(asked) == sorted(expected)
        events = self.app.events("engine-progress")
        assert not [e for e in events if e["state"] == "error"], events
        order = self.app.run("return globalThis.__order")
        first_worker = next(i for i, e in enumerate(order) if e.startswith("worker "))
        installed = json.loads((self.app.engine_home / "installed.json").read_text())["files"]
        for name in expected:
            states = [e["state"] for e in events if e["file"] == name]
            assert states[0] == "waiting" and states[-3:] == ["verifying", "unpacking", "done"], (name, states)
            assert order.index(f"{name} done") < first_worker, order
            assert installed[name]["kind"] == "models", installed
            for f in zipfile.ZipFile(self.shelf / name).namelist():
                assert (self.app.engine_home / "models" / f).is_file(), f


def finished_job(app, timeout=600):
    """The folder of the job whose events the page got since they were last
    cleared, once it finished."""
    final = app.wait_event("separation-progress", lambda e: e["stage"] in ("finished", "error"), timeout)
    assert final["stage"] == "finished", final
    [done_event] = [e for e in app.events("separation-progress") if e["stage"] == "done"]
    return Path(done_event["manifest"]).parent


def check_stems(job, profile):
    manifest = json.loads((job / "manifest.json").read_text())
    stems = MODES[profile][2]
    assert manifest["profile"] == profile and manifest["stem_order"] == stems, manifest
    for name in stems:
        path = Path(manifest["stems"][name])
        assert path.parent == job / "stems" and path.stat().st_size > 0, (name, path)


@pytest.mark.needs("engine installed")
def test_every_mode_separates_a_short_song_fetching_its_models_at_first_use(app, standin, road, tmp_path_factory):
    """The default four-stem quality and the eight-stem Ziz UZ go through the
    window's Separate screen; the other eight modes through the command the
    screen calls, with the request it makes. Each mode's on-demand model
    packages download before its worker starts, only at their first use."""
    song = make_song(tmp_path_factory.mktemp("music") / "Corta.mp3", seconds=1.0)
    models = app.engine_home / "models"
    needs = {p: sorted(n for n, profiles in road["on_demand"].items() if p in profiles) for p in MODES}
    assert not models.exists(), "the engine install fetched no on-demand model"
    fetched = set()
    listen_in_order(app)

    # A new user's first choice: four stems at the balanced quality.
    fetch = ModelDownloads(app, standin, road)
    drop_and_start(app, song, quality="Equilibrada")
    check_stems(finished_job(app), "quality")
    fetch.check([])

    for profile in ("fast", "max", "six", "six_max", "hybrid", "roformer", "six_premium", "sing"):
        model, shifts, _ = MODES[profile]
        request = {"input": str(song), "model": model, "format": "wav", "device": "auto", "shifts": shifts,
                   "profile": profile}
        fetch = ModelDownloads(app, standin, road)
        app.clear_events("separation-progress")
        folder = Path(app.ok("start_separation", {"request": request}))
        job = finished_job(app)
        assert job == folder
        check_stems(job, profile)
        missing = [n for n in needs[profile] if n not in fetched]
        fetch.check(missing)
        fetched.update(missing)

    # Ziz UZ from the window: its last missing package downloads slowly
    # enough for the screen to show it.
    [last] = [n for n in needs["kit_dj"] if n not in fetched]
    standin.set_file("downloads.json", {last: ["throttle:262144"]})
    fetch = ModelDownloads(app, standin, road)
    drop_and_start(app, song, kind="Ziz UZ", quality=None, tracks=8)
    app.wait_text("Descargando modelos de Ziz UZ", timeout=60)
    app.screenshot("06b-ziz-uz-models-downloading")
    check_stems(finished_job(app), "kit_dj")
    fetch.check([last])
    packed = [f for name in road["on_demand"] for f in zipfile.ZipFile(Path(road["shelf"]) / name).namelist()]
    assert sorted(p.name for p in models.iterdir()) == sorted(packed)
    assert not (app.home / "network-attempts.log").exists() or not (app.home / "network-attempts.log").read_text()


@pytest.mark.needs("engine installed")
def test_an_assistants_separation_shows_its_card_in_the_window_and_finishes(app, tmp_path_factory):
    modules = need_assistants(app)
    song = make_song(tmp_path_factory.mktemp("music") / "Pedida.mp3", seconds=4.0)
    app.click("nav.rail button", "^Separar$")
    client = sdk_client(modules, app.process.args[0], app.env, song)
    try:
        card = app.wait_text(r"Pedido por [^\n]+", timeout=60).group(0)
        time.sleep(1.0)  # painted
        app.screenshot("07-assistant-card")
        out = sdk_result(client, 240)
    finally:
        if client.poll() is None:
            client.kill()
    assert card.startswith("Pedido por Claude"), card
    assert out["started"]["isError"] is not True, out
    assert out["job"]["status"] == "done", out["job"]
    job = Path(out["job"]["output_dir"])
    assert json.loads((job / "requested-by.json").read_text())
    assert sorted(Path(p).stem for p in out["job"]["stems"]) == sorted(FOUR_STEMS)


def test_claude_code_lists_the_app_as_a_connected_server(app):
    modules = need_assistants(app)
    claude = next((c for c in (modules / ".bin" / "claude",
                               modules / "@anthropic-ai" / "claude-code-linux-x64" / "claude") if c.is_file()), None)
    if not claude:
        pytest.skip("the Claude Code CLI is not installed here")
    setup = app.ok("mcp_other_app_setup")
    env = dict(app.env, PATH=f"{claude.parent}:{app.env['PATH']}", DISABLE_AUTOUPDATER="1", DISABLE_TELEMETRY="1",
               CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1")
    added = subprocess.run(["sh", "-c", setup["claudeCode"]], capture_output=True, text=True, env=env, timeout=120,
                           stdin=subprocess.DEVNULL)
    assert added.returncode == 0, added.stdout + added.stderr
    # Claude Code checks servers only from a folder the user trusted, as a
    # first run of `claude` there records.
    work = app.home / "proyecto"
    work.mkdir(exist_ok=True)
    state_file = app.home / ".claude.json"
    state = json.loads(state_file.read_text())
    state.setdefault("projects", {}).setdefault(str(work), {})["hasTrustDialogAccepted"] = True
    state_file.write_text(json.dumps(state, indent=2))
    listed = subprocess.run([str(claude), "mcp", "list"], capture_output=True, text=True, env=env, timeout=120,
                            stdin=subprocess.DEVNULL, cwd=work)
    line = next((l for l in listed.stdout.splitlines() if l.startswith("trako-kovi")), "")
    assert "Connected" in line, listed.stdout + listed.stderr


@pytest.mark.needs("engine installed")
def test_killing_the_worker_fails_the_job_in_the_window_and_in_the_account(app, tmp_path_factory):
    song = make_song(tmp_path_factory.mktemp("music") / "Larga.mp3", seconds=60.0)
    drop_and_start(app, song)
    app.wait_event("separation-progress", lambda e: e["stage"] in ("analyze", "load", "separate"), 120)
    [worker] = wait_until("the worker", app.worker_pids, 10)
    os.kill(worker, 9)
    failed = app.wait_event("separation-progress", lambda e: e["stage"] == "error", 60)
    assert failed["error"].startswith("El motor se detuvo de golpe: lo terminó la señal 9"), failed
    app.wait_text("El motor se detuvo de golpe: lo terminó la señal 9")
    app.screenshot("07-worker-killed")
    account = account_file(app)
    last = account["recent_jobs"][-1]
    assert last["ok"] is False and last["mode"] == "fast", last
    assert last["error_detail"].startswith("El motor se detuvo de golpe: lo terminó la señal 9"), last
    assert "El motor se detuvo de golpe: lo terminó la señal 9" in account["recent_errors"][-1]
    assert not app.worker_pids()


def window_state(window):
    """ICCCM state (Normal, Iconic) of a window, by xprop."""
    out = subprocess.run(["xprop", "-id", window, "WM_STATE"], capture_output=True, text=True).stdout
    return next((line.split(":", 1)[1].strip() for line in out.splitlines() if "window state" in line), None)


def test_a_second_start_brings_the_running_window_forward(app):
    need("xdotool")
    need("xprop")
    window = app.window()
    subprocess.run(["xdotool", "windowminimize", "--sync", window], timeout=10)
    wait_until("the window to be minimized", lambda: window_state(window) == "Iconic", 10,
               detail=lambda: (app.window(visible=False), subprocess.run(["xprop", "-id", window], capture_output=True,
                                                                          text=True).stdout[:3000]))
    second = subprocess.run([app.process.args[0]], env=app.env, capture_output=True, text=True, timeout=60)
    assert second.returncode == 0, second.stdout + second.stderr
    wait_until("the window to come back", lambda: window_state(window) == "Normal", 10)
    wait_until("the window to be active", lambda: xdotool("getactivewindow") == [window], 10)
    assert app.process.poll() is None
    time.sleep(1.0)  # the page repaints after mapping
    app.screenshot("08-second-start")


@pytest.mark.needs("engine installed")
@pytest.mark.leaves("the app quit")
def test_quitting_from_the_tray_in_the_middle_of_a_job_leaves_nothing_running(app, tray, tmp_path_factory):
    song = make_song(tmp_path_factory.mktemp("music") / "Otra larga.mp3", seconds=60.0)
    drop_and_start(app, song)
    app.wait_event("separation-progress", lambda e: e["stage"] in ("analyze", "load", "separate"), 120)
    assert wait_until("the worker", app.worker_pids, 10)
    below = descendants(app.pid)
    program = Path(app.process.args[0])
    tray.call("click", "Salir de TRAKO")
    assert app.process.wait(timeout=30) == 0
    wait_until("every process of the app to end", lambda: not any(alive(pid) for pid in below), 20,
               detail=lambda: [(pid, b" ".join(cmdline(pid))[:200]) for pid in below if alive(pid)])
    # Nothing of this run anywhere: no program, worker or FFmpeg of its home.
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and alive(int(entry.name)):
            try:
                args = (entry / "cmdline").read_bytes()
            except OSError:
                continue
            assert str(program).encode() not in args and str(app.home).encode() not in args, args
    assert not (app.data_dir / "mcp-bridge.json").exists()


@pytest.mark.needs("engine installed", "the app quit")
def test_with_the_app_closed_an_assistant_starts_it_minimized_and_its_call_succeeds(app, tmp_path_factory):
    modules = need_assistants(app)
    assert app.process.poll() is not None, "the app quit in the step before"
    song = make_song(tmp_path_factory.mktemp("music") / "Sin ventana.mp3", seconds=4.0)
    program = app.process.args[0]
    began = time.monotonic()
    client = sdk_client(modules, program, app.env, song)
    started = None
    try:
        def new_app():
            for pid in subprocess.run(["pgrep", "-x", Path(program).name[:15]], capture_output=True,
                                      text=True).stdout.split():
                args = cmdline(pid)  # [] for one that ended meanwhile
                if args and args[0] == program.encode() and b"--minimized" in args:
                    return int(pid)
            return None
        started = wait_until("the app started minimized", new_app, 30)
        # The call succeeded once the job's folder is there: within 30 s of the client's start.
        jobs = app.engine_home / "jobs"
        wait_until("the assistant's job", lambda: any(p.name.startswith("Sin-ventana") for p in jobs.iterdir()),
                   30 - (time.monotonic() - began))
        out = sdk_result(client, 240)
    finally:
        if client.poll() is None:
            client.kill()
    try:
        assert out["started"]["isError"] is not True, out
        assert out["job"]["status"] == "done", out["job"]
        visible = xdotool("search", "--onlyvisible", "--pid", str(started), "--name", "TRAKO KOVI DJ")
        assert visible == [], "the app started by the assistant shows no window"
    finally:
        os.kill(started, 15)
        wait_until("the started app to end", lambda: not alive(started), 20)
