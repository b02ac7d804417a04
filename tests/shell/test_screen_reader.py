# SPDX-License-Identifier: MIT
# What an event-driven screen reader hears in the real window: the app on a
# session bus and an accessibility bus of the test's own (at-spi-bus-launcher
# under dbus-run-session), started without NO_AT_BRIDGE, and a listener on
# that bus (atspi_recorder.py, Debian's python3 with pyatspi) that records
# every event which carries something to say. Jobs start from the page, as
# a user starts them, and run the development engine on the tiny test
# weights: every stage and end the page announces reaches the bus once, as
# an event with its text, and never for a percentage; so do the ends of a
# queue's songs and the alert of a failed job. A visit to a History of more
# than a page of sessions brings few objects to the bus (a screen reader
# reads each before it says the next key's result).
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from a11y_bus import BUS_LAUNCHER, AccessibilityBus
from busy_cores import BusyCores
from saved_sessions import saved_sessions
from conftest import ENGINE_DIR, HERE, SYSTEM_PYTHON, App, engine_env, make_song, signed_in_home, windows_of, xdotool
from waiting import wait_until

REGION = "separation-status"
# The page's own record of what it said: each paragraph added to the region.
RECORD_SAID = """
    const region = document.getElementById('separation-status');
    globalThis.__said = [];
    new MutationObserver((mutations) => {
      for (const m of mutations) for (const node of m.addedNodes) globalThis.__said.push(node.textContent);
    }).observe(region, { childList: true });
    return true;"""


class Recorder:
    """atspi_recorder.py on the accessibility bus; its events as a list."""

    def __init__(self, bus: AccessibilityBus, folder: Path, args=()):
        self.path = folder / "atspi-events.jsonl"
        self.out = open(self.path, "wb")
        self.err = open(folder / "atspi-recorder.log", "wb")
        self.process = subprocess.Popen([SYSTEM_PYTHON, str(HERE / "atspi_recorder.py"), *args],
                                        env={**os.environ, **bus.env}, stdout=self.out, stderr=self.err)
        log = folder / "atspi-recorder.log"
        wait_until("the listener", lambda: b"ready" in log.read_bytes() or self.process.poll() is not None, 30)
        assert self.process.poll() is None, log.read_text()

    def events(self):
        return [json.loads(line) for line in self.path.read_text().splitlines() if line.startswith("{")]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.out.close()
        self.err.close()


    def settled(self, seconds=1.5, timeout=60):
        """The events, once none has come for `seconds`."""
        count, since, deadline = len(self.events()), time.monotonic(), time.monotonic() + timeout
        while time.monotonic() - since < seconds and time.monotonic() < deadline:
            time.sleep(0.2)
            if len(self.events()) != count:
                count, since = len(self.events()), time.monotonic()
        return self.events()


def region_texts(events):
    """What the status region said: each object added to it, with its text."""
    return [e["text"] for e in events if e["source"].get("id") == REGION and e["type"] == "object:children-changed:add"]


def notification_texts(events):
    """What the shell said as native notifications: each label shown, with its text."""
    return [e["text"] for e in events if e["type"] == "object:state-changed:showing"]


def alert_texts(events):
    return [e["text"] for e in events
            if e["type"] == "object:children-changed:add" and (e.get("child") or {}).get("xmlRoles") == "alert"]


@pytest.fixture
def heard(tmp_path, tiny_models):
    """The app on buses of its own, its page up, and a listener that is
    shown to hear the page: an element added to it arrives with its text."""
    if not BUS_LAUNCHER.is_file() or not shutil.which("dbus-run-session"):
        pytest.skip("at-spi2-core is not installed")
    if subprocess.run([SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode != 0:
        pytest.skip("python3-pyatspi is not installed")
    bus = AccessibilityBus(tmp_path)
    recorder = app = None
    try:
        home = signed_in_home(tmp_path / "home")
        app = App(home, extra_env={**engine_env(tiny_models, home), **bus.env, "NO_AT_BRIDGE": None})
        app.connect()
        app.wait_text("Separar")
        # Listening from now on: the page's web process hears of listeners
        # that register while it runs (one registered before it started
        # heard nothing of the page here).
        recorder = Recorder(bus, tmp_path)
        # Each probe stays until one is heard: a busy listener reads what was
        # added some time after it came.
        wait_until("the page on the accessibility bus", lambda: app.run("""
            const probe = document.createElement('p');
            probe.className = 'bus-probe';
            probe.textContent = 'Sonda ' + Date.now();
            document.body.append(probe);
            return true;""") and any(e["text"].startswith("Sonda ") for e in recorder.events() if "text" in e),
                   60, interval=1)
        app.run("document.querySelectorAll('.bus-probe').forEach((probe) => probe.remove()); return true;")
        yield app, recorder
    finally:
        if app:
            app.stop()
        if recorder:
            recorder.stop()
        bus.stop()


def drop_on_window(app, path: Path):
    """Drags the file or folder onto the window, as a file manager does."""
    window = wait_until("the window", lambda: (w := windows_of(app.pid, visible=True)) and w[0], 30)
    # Without the bridge: the source window has nothing to say, and starts no accessibility bus of its own.
    done = subprocess.run([SYSTEM_PYTHON, str(HERE / "drag_source.py"), path.as_uri(), window],
                          env={**os.environ, "NO_AT_BRIDGE": "1"}, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def choose_fast_standard(app):
    """The four-stem type at its fast level, on the Separate screen."""
    app.click("[role=radio]", "Separación estándar")
    app.run("document.querySelector('details.adv').open = true; return true;")
    app.click("[role=radio]", "^Rápida$")


def said_by_page(app):
    return app.run("return globalThis.__said")


def start_and_hear(app, recorder, button, last, timeout):
    """Presses `button` and waits until the region's text `last` reaches the bus; gives
    (the region's texts heard since the press, the index of the first event after it)."""
    assert app.run(RECORD_SAID) is True
    before = len(recorder.events())
    app.click("button", button, timeout=180)
    wait_until(f"{last!r} said", lambda: last in region_texts(recorder.events()[before:]), timeout,
               detail=lambda: f"page: {said_by_page(app)}\nbus: {region_texts(recorder.events()[before:])}")
    return region_texts(recorder.events()[before:]), before


def test_every_stage_and_the_end_of_a_job_reach_the_bus_with_their_text(heard, tmp_path):
    app, recorder = heard
    song = make_song(tmp_path / "music" / "Tema corto.mp3", seconds=3)
    choose_fast_standard(app)
    drop_on_window(app, song)
    app.wait_text("Tema corto.mp3")
    end = "Separación terminada. Tus pistas están listas para escuchar."
    said, before = start_and_hear(app, recorder, "^Separar 4 pistas$", end, 240)
    # Once each, in order, and nothing while the percentage moved.
    assert said == ["Etapa 1 de 3: Preparar audio.", "Etapa 2 de 3: Separar pistas.",
                    "Etapa 3 de 3: Guardar pistas.", end], said
    assert said == said_by_page(app)
    assert not [e for e in recorder.events()[before:] if e["source"].get("id") == REGION and "text-changed" in e["type"]]


def test_a_queue_says_each_song_and_its_end_on_the_bus(heard, tmp_path):
    app, recorder = heard
    folder = tmp_path / "Sesión"
    for name in ("Uno", "Dos"):
        make_song(folder / f"{name}.mp3", seconds=3)
    choose_fast_standard(app)
    drop_on_window(app, folder)
    app.wait_text("2 canciones seleccionadas")
    done = "La cola ha terminado. Abre cada canción en el estudio."
    said, _ = start_and_hear(app, recorder, "^Separar 2 canciones$", done, 420)
    songs = sorted(app.run("return [...document.querySelectorAll('.queue-name')].map((e) => e.textContent)"))
    assert songs == ["Dos.mp3", "Uno.mp3"]
    first, second = app.run("return [...document.querySelectorAll('.queue-name')].map((e) => e.textContent)")
    expected = []
    for place, name in ((1, first), (2, second)):
        expected += [f"Canción {place} de 2. Etapa {i} de 3: {label}." for i, label in
                     ((1, "Preparar audio"), (2, "Separar pistas"), (3, "Guardar pistas"))]
        expected.append(f"Canción {place} de 2 lista: «{Path(name).stem}».")
    assert said == expected + [done], said
    assert said == said_by_page(app)


def test_the_alert_of_a_failed_job_reaches_the_bus_with_its_text(heard, tmp_path):
    app, recorder = heard
    broken = tmp_path / "music" / "Rota.mp3"
    broken.parent.mkdir(parents=True)
    broken.write_bytes(b"no es audio " * 4096)
    choose_fast_standard(app)
    drop_on_window(app, broken)
    app.wait_text("Rota.mp3")
    before = len(recorder.events())
    app.click("button", "^Separar 4 pistas$", timeout=180)
    shown = wait_until("the alert", lambda: app.run(
        "const a = document.querySelector('#workspace > .notice.error[role=alert] p'); return a && a.textContent;"),
        240)
    shown = " ".join(shown.split())
    wait_until("the alert on the bus", lambda: any(shown in text for text in alert_texts(recorder.events()[before:])),
               30, detail=lambda: f"alert: {shown!r}\nbus: {alert_texts(recorder.events()[before:])}")
    # A failure is the alert's, not the status region's.
    assert "Separación terminada." not in " ".join(region_texts(recorder.events()[before:]))


# What one History row is to the bus, at most: the item and its actions.
OBJECTS_PER_ROW = 5


def test_a_visit_to_a_full_history_brings_few_objects_to_the_bus(tmp_path):
    """62 sessions: the rail's "Historial" and then "Separar", three times;
    the objects added and removed on the bus at each screen change; then the
    History walked to its last row by the keyboard and left."""
    if not BUS_LAUNCHER.is_file() or not shutil.which("dbus-run-session"):
        pytest.skip("at-spi2-core is not installed")
    if subprocess.run([SYSTEM_PYTHON, "-c", "import pyatspi"], capture_output=True).returncode != 0:
        pytest.skip("python3-pyatspi is not installed")
    if not (ENGINE_DIR / "worker" / "separate.py").is_file():
        pytest.skip(f"no development engine in {ENGINE_DIR}")
    home = signed_in_home(tmp_path / "home")
    tone = make_song(tmp_path / "tone.wav", seconds=1)
    saved_sessions(home / "engine-home" / "jobs", 62, {name: tone for name in ("vocals", "drums", "bass", "other")},
                   "wav")
    bus = AccessibilityBus(tmp_path)
    recorder = app = None
    try:
        app = App(home, extra_env={"TRAKO_KOVI_HOME": str(ENGINE_DIR), "TRAKO_ENGINE_HOME": str(home / "engine-home"),
                                   **bus.env, "NO_AT_BRIDGE": None})
        app.connect()
        app.wait_text("Sube una canción")
        recorder = Recorder(bus, tmp_path, ["--objects"])
        wait_until("the page on the accessibility bus", lambda: app.run("""
            const probe = document.createElement('p');
            probe.textContent = 'Sonda';
            document.getElementById('workspace').append(probe);
            setTimeout(() => probe.remove(), 300);
            return true;""") and recorder.settled(1) and len(recorder.events()) >= 2, 30, interval=1)
        visits = {"Historial": [], "Separar": []}
        for _ in range(3):
            for button, screen in (("Historial", ".history-item"), ("Separar", ".home")):
                before = len(recorder.settled())
                app.click("nav.rail button", f"^{button}$")
                wait_until(button, lambda: app.run(f"return !!document.querySelector({screen!r})"), 30)
                visits[button].append(len(recorder.settled()) - before)
        # Walked by the keyboard to its last row (the older sessions come on
        # the way), then left: no more objects than a visit brings.
        app.click("nav.rail button", "^Historial$")
        wait_until("the History", lambda: app.run("return !!document.querySelector('.history-item')"), 30)
        app.run("document.querySelector('.history-list [tabindex=\"0\"]').focus(); return true;")
        window = wait_until("the window", lambda: (w := windows_of(app.pid, visible=True)) and w[0], 30)
        xdotool("windowactivate", "--sync", window)
        # Its oldest session is the last row of the last page, shown by
        # itself: the History gives a page of rows at a time.
        at_last = """
            const rows = document.querySelectorAll('.history-item');
            const row = document.activeElement?.closest('.history-item');
            return !!row && row === rows[rows.length - 1] && row.textContent.includes('Viejo 062');"""
        for _ in range(120):
            if app.run(at_last):
                break
            xdotool("key", "--clearmodifiers", "Down")
        assert app.run(at_last), app.text()[:2000]
        before = len(recorder.settled())
        app.click("nav.rail button", "^Separar$")
        wait_until("Separar", lambda: app.run("return !!document.querySelector('.home')"), 30)
        walked = len(recorder.settled()) - before
        print(f"objects added and removed on entering the History {visits['Historial']}, "
              f"on leaving it {visits['Separar']}, on leaving it walked to its end {walked}")
        # The first rows (four objects each), the head, and the screen it
        # replaces; the page's 50 rows drawn at once brought about 380, and a
        # walk to the end gave every row for good (281 objects as it left).
        assert max(visits["Historial"]) <= 120 and max(visits["Separar"]) <= 120, visits
        assert walked <= max(visits["Historial"] + visits["Separar"]) + OBJECTS_PER_ROW, (walked, visits)
    finally:
        if app:
            app.stop()
        if recorder:
            recorder.stop()
        bus.stop()


# Texts the page says this far apart, with this many programs spinning beside
# the app: a machine busy with other work.
SAID_APART_MS = 50
LOAD = 20


def test_texts_said_50_ms_apart_on_a_busy_machine_reach_the_bus_once_each_and_never_behind_an_older_state(heard):
    """Six results shown one after the other, and one notice whose text moves
    on six times meanwhile (as a step under way does), all 50 ms apart with
    20 programs spinning beside the app: each result is said once, in its
    order, and the notice's newest text is said, never behind an older text
    of it in one breath."""
    app, recorder = heard
    results = [f"Aviso {n} de 6." for n in range(1, 7)]
    steps = [f"Paso {n} de 6." for n in range(1, 7)]
    before = len(recorder.events())
    cores = BusyCores(LOAD)
    try:
        app.run(f"""
            const results = {json.dumps(results)}, steps = {json.dumps(steps)};
            const workspace = document.getElementById('workspace');
            const step = document.createElement('p');
            step.dataset.announce = 'paso';
            let next = 0;
            const timer = setInterval(() => {{
              const shown = document.createElement('p');
              shown.dataset.announce = '';
              shown.textContent = results[next];
              workspace.append(shown);
              step.textContent = steps[next];
              if (next === 0) workspace.append(step);
              next += 1;
              if (next === results.length) clearInterval(timer);
            }}, {SAID_APART_MS});
            return true;""")
        wait_until("the last texts on the bus", lambda: all(
            text in " ".join(notification_texts(recorder.events()[before:])) for text in (results[-1], steps[-1])), 120,
            detail=lambda: "\n".join(notification_texts(recorder.events()[before:])))
    finally:
        cores.stop()
    said = notification_texts(recorder.settled()[before:])
    joined = " ".join(said)
    assert [joined.count(text) for text in results] == [1] * len(results), said
    assert sorted(results, key=joined.find) == results, said
    # The notice: once each text at most, the newest last, and no older text
    # of it said in the same breath as a newer one.
    heard_steps = [[step for step in steps if step in line] for line in said]
    assert all(len(found) <= 1 for found in heard_steps), said
    order = [found[0] for found in heard_steps if found]
    assert order[-1] == steps[-1] and order == sorted(set(order), key=steps.index), said
