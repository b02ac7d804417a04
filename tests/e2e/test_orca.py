# SPDX-License-Identifier: MIT
"""What a blind user hears on the road, with Debian's own screen reader:
Orca listens to the real window on buses of the test's own, its speech
going to its log (tests/pyhelpers/orca_listener.py), and every step is
taken with real key presses where the user would press a key. The steps of
the road are fixtures, taken once in order; each test checks the lines Orca
spoke for what changed on the screen by itself in its step: browser
sign-in completed, the set-up paused and resumed and its end, a "fast" job
started with Enter on "Separar" up to the Studio, a mix exported, a job
that fails and its reason, a button renamed under the focus, and a queue in
which one song fails."""
import shutil
from pathlib import Path

import pytest

from a11y_bus import BUS_LAUNCHER, AccessibilityBus
from conftest import DemoApp, make_song, wait_until, xdotool
import orca_listener

# Once a step has shown its result on the screen, what Orca says of it
# follows within this time (Orca reads the window over D-Bus, event by event:
# with every core busy it falls tens of seconds behind the page).
SAID_WITHIN = 60


@pytest.fixture(scope="module")
def bus(tmp_path_factory):
    if not BUS_LAUNCHER.is_file() or not shutil.which("dbus-run-session"):
        pytest.skip("at-spi2-core is not installed")
    if not orca_listener.available():
        pytest.skip("Orca is not installed")
    b = AccessibilityBus(tmp_path_factory.mktemp("a11y"))
    yield b
    b.stop()


@pytest.fixture(scope="module")
def orca(bus, tmp_path_factory):
    """Orca, running before the window opens, as a blind user's Orca is."""
    o = orca_listener.Orca(bus.env, tmp_path_factory.mktemp("orca"))
    yield o
    o.stop()


@pytest.fixture(scope="module")
def app(road, standin, bus, orca, tmp_path_factory):
    a = DemoApp(road, tmp_path_factory.mktemp("user"), standin, extra_env={**bus.env, "NO_AT_BRIDGE": None})
    a.connect()
    yield a
    a.stop()


def press(app, key):
    """A real key press in the window, as the user makes it."""
    window = wait_until("the window", app.window, 30)
    xdotool("windowactivate", "--sync", window)
    xdotool("key", "--clearmodifiers", key)


def focus(app, orca, selector, pattern):
    """Moves the keyboard focus to the control, as Tab would bring it there,
    and waits until Orca has said it, as the user hears it before pressing
    a key: Orca lags behind the page, and a key pressed before it has caught
    up ends the control before Orca reads it."""
    wait_until(f"{selector} {pattern!r}", lambda: (f := app.find(selector, pattern)) and f["enabled"], 60,
               detail=lambda: app.text()[:2000])
    mark = orca.mark()
    moved = app.run(f"""
        const re = new RegExp({pattern!r});
        const named = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\\s+/g, ' ').trim();
        const el = [...document.querySelectorAll({selector!r})].find((e) => re.test(named(e)));
        const moved = document.activeElement !== el;
        el.focus();
        return moved;""")
    orca.hear(mark if moved else 0, pattern.removesuffix("$") + r".* push button\.", timeout=SAID_WITHIN)


def drop(app, *paths: Path):
    """Files dropped on the window, as the shell hands a drop to the page."""
    uris = [str(p) for p in paths]
    app.run(f"""
        globalThis.__TRAKO_KOVI_EVENT__('trako://drag-drop', {{ type: 'enter', paths: {uris!r} }});
        globalThis.__TRAKO_KOVI_EVENT__('trako://drag-drop', {{ type: 'drop', paths: {uris!r} }});
        return true;""")


def choose_fast_standard(app):
    app.click("[role=radio]", "Separación estándar")
    app.run("document.querySelector('details.adv').open = true; return true;")
    app.click("[role=radio]", "^Rápida$")


def start_one(app, orca, song: Path):
    """Drops the song, chooses the fast four-stem separation and presses
    Enter on "Separar 4 pistas"; gives where Orca's log stood before."""
    drop(app, song)
    app.wait_text(song.name)
    choose_fast_standard(app)
    focus(app, orca, "button.cta", "^Separar 4 pistas$")
    mark = orca.mark()
    press(app, "Return")
    return mark


def shown(app, what, script, timeout):
    wait_until(what, lambda: app.run(script), timeout, detail=lambda: app.text()[:2000])


# --- the road, step by step: each gives where Orca's log stood before it ---

@pytest.fixture(scope="module")
def signed_in(app, standin, road, orca):
    app.wait_text("Inicia sesión")
    # The engine comes slowly until the set-up is paused (the download after
    # the pause comes at full speed), so that the set-up is still under way
    # when the pause is pressed, however late Orca has said the sign-in.
    standin.set_file("downloads.json", {road["engine_package"]: ["throttle:262144"]})
    focus(app, orca, "button", "^Continuar con Google$")
    mark = orca.mark()
    press(app, "Return")
    app.wait_text("Preparando TRAKO", 60)
    return mark


@pytest.fixture(scope="module")
def set_up(app, signed_in, orca, standin, road):
    focus(app, orca, "button", "^Pausar$")
    paused = orca.mark()
    press(app, "Return")
    shown(app, "the set-up paused", "return !!document.querySelector('.prep-row .prep-state') && "
          "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Reanudar')", 30)
    # The user hears the button's new name before pressing it again.
    orca.hear(paused, r"^Reanudar push button\.", timeout=SAID_WITHIN)
    # The resumed download waits until the button's new name is said: at
    # full speed it could end first, and the button with it.
    standin.set_file("downloads.json", {road["engine_package"]: ["wait:resume"]})
    resumed = orca.mark()
    press(app, "Return")
    orca.hear(resumed, r"^Pausar push button\.", timeout=SAID_WITHIN)
    standin.set_file("resume", "")
    shown(app, "the app's frame", "return !!document.querySelector('nav.rail')", 180)
    return paused, resumed


@pytest.fixture(scope="module")
def fast_job(app, set_up, orca, tmp_path_factory):
    song = make_song(tmp_path_factory.mktemp("music") / "Tema corto.mp3", seconds=3.0)
    mark = start_one(app, orca, song)
    shown(app, "the Studio", "return !!document.querySelector('.studio .play-button')", 300)
    return mark


@pytest.fixture(scope="module")
def exported(app, fast_job, orca):
    focus(app, orca, "button", "^Exportar mezcla")
    mark = orca.mark()
    press(app, "Return")
    app.wait_text("Mezcla guardada", 120)
    return mark


@pytest.fixture(scope="module")
def failed_job(app, exported, orca, tmp_path_factory):
    broken = tmp_path_factory.mktemp("broken") / "Rota.mp3"
    broken.write_bytes(b"no es audio " * 4096)
    focus(app, orca, "nav.rail button", "^Separar$")
    press(app, "Return")
    mark = start_one(app, orca, broken)
    shown(app, "the alert", "return !!document.querySelector('#workspace > .notice.error[role=alert]')", 180)
    return mark


@pytest.fixture(scope="module")
def queue_run(app, failed_job, orca, tmp_path_factory):
    folder = tmp_path_factory.mktemp("queue")
    one = make_song(folder / "Uno.mp3", seconds=3.0)
    two = folder / "Dos.mp3"
    two.write_bytes(b"no es audio " * 4096)
    # Two songs dropped while the start button has the focus (it reads
    # "Separar 4 pistas" for the failed song): it is renamed.
    focus(app, orca, "button.cta", "^Separar 4 pistas$")
    renamed = orca.mark()
    drop(app, one, two)
    app.wait_text("Separar 2 canciones")
    orca.hear(renamed, r"^Separar 2 canciones push button\.", timeout=SAID_WITHIN)
    started = orca.mark()
    press(app, "Return")
    app.wait_text("1 de 2 canciones listas", 300)
    return renamed, started


# --- what Orca said of each step ---

def test_sign_in_done_in_the_browser_is_said_with_the_set_up_it_starts(orca, signed_in):
    # One notification, or two in a row when the set-up's start reaches the
    # page later than the page gathers what it says at once.
    said = orca.hear(signed_in, r"notification Sesión iniciada como DJ Prueba\.(\nnotification)? "
                                r"Preparando TRAKO: descargando 2 paquetes\.", timeout=SAID_WITHIN)
    # No screen of the application flashed by in between.
    assert not any("Separar una canción" in line for line in said), said


def test_the_set_up_paused_and_resumed_is_said_and_so_is_its_end(orca, set_up):
    paused, resumed = set_up
    orca.hear(paused, r"^Reanudar push button\.", r"notification Descarga en pausa: .+, al \d+ %\.",
              timeout=SAID_WITHIN)
    orca.hear(resumed, r"^Pausar push button\.", r"notification Descarga reanudada\.",
              r"TRAKO está listo para separar\. Separar una canción\.", timeout=SAID_WITHIN)


def test_a_fast_job_started_with_enter_is_heard_to_the_studio(orca, fast_job):
    said = orca.hear(fast_job, r"notification Separando «Tema corto\.mp3»\. Etapa 1 de 3: Preparar audio\.",
                     r"Etapa 2 de 3: Separar pistas\.",
                     r"notification Separación terminada\. Tus pistas están listas para escuchar\. "
                     r"Estudio: «Tema corto\.mp3», 4 pistas\.", timeout=SAID_WITHIN)
    assert sum("Separación terminada" in line for line in said) == 1, said


def test_an_exported_mix_is_said_with_its_file(orca, exported):
    orca.hear(exported, r"notification Mezcla guardada: mezcla-completa\.flac\.", timeout=SAID_WITHIN)


def test_a_failed_job_is_said_with_its_reason(orca, failed_job):
    said = orca.hear(failed_job, r"notification No se pudo leer el audio: el archivo está dañado o no es un archivo "
                                 r"de audio\.", timeout=SAID_WITHIN)
    assert not any("Header missing" in line or "@ 0x" in line for line in said), said


def test_a_button_renamed_under_the_focus_says_its_new_name(orca, queue_run):
    renamed, _ = queue_run
    orca.hear(renamed, r"^Separar 2 canciones push button\.", timeout=SAID_WITHIN)


def test_a_queue_with_a_failure_says_each_song_and_the_reason(orca, queue_run):
    _, started = queue_run
    said = orca.hear(started, r"Canción 1 de 2 lista: «Uno»\.", r"Canción 2 de 2 no se pudo separar: «Dos»\.",
                     r"1 de 2 canciones listas\. Falló: Dos\.mp3 \(No se pudo leer el audio", timeout=SAID_WITHIN)
    assert not any("@ 0x" in line for line in said), said
