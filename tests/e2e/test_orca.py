# SPDX-License-Identifier: MIT
"""What a blind user hears on the road, with Debian's own screen reader:
Orca listens to the real window on buses of the test's own, its speech
going to its log (tests/pyhelpers/orca_listener.py), and every step is
taken with real key presses where the user would press a key. The steps of
the road are fixtures, taken once in order; each test checks the lines Orca
spoke for what changed on the screen by itself in its step: browser
sign-in completed, the set-up paused and resumed and its end, a "fast" job
started with Enter on "Separar" up to the Studio, a mix exported, the
Studio's keys with Orca as it starts and after Orca+Z, times typed into the
trim bar and the export button's name after them, a song chosen in the file
dialog, a job that fails and its reason, a button renamed under the focus, a
queue in which one song fails, a sentence typed into the problem report
after Shift+Tab, the screens' names with a full History, a Tab after
entering and after leaving a full History while every core is busy, Orca's
browse keys on the History, the History walked to its last row, its place
kept and the screen left with a load of 20 beside, the Studio's keys after
the rail's "Estudio", a sign-out and sign-in that bring no old news, and
Shift+Tab from the first control."""
import json
import re
import time
from pathlib import Path

import pytest

from busy_cores import BusyCores
from conftest import DemoApp, make_song, wait_until, xdotool
from desktop_apps import without_system_apps
from orca_keys import (A_CONTROL, SAID_WITHIN, acted, bus, focus, orca, press, said_after, shown,  # noqa: F401 (fixtures)
                       timed_press)
from saved_sessions import saved_sessions
import orca_listener

# A new screen's name is heard this soon after the key that brings it: the
# page says it before it draws the screen, whose hundreds of accessibility
# events Orca reads one after the other. On a machine whose cores are busy
# with other work Orca itself is slower: the bound grows by a few times what
# it took, in the same moment, to say the control focused just before.
NAMED_WITHIN = 2.0
PACES_WITHIN = 4
# A full page of the History and then some (the page lists fifty at a time).
OLD_SESSIONS = 85
# A Tab pressed after entering or leaving the History is said this soon,
# every core busy meanwhile, this many times each way.
TAB_SAID_WITHIN = 2.0
TAB_ROUNDS = 20
# Programs spinning beside the app while the walked History is left: a
# machine busy with other work, whatever its number of cores.
LOAD = 20
# A row of the History as Orca reads it by its caret: the session's kind.
A_ROW = r" pistas · "


@pytest.fixture(scope="module")
def app(road, standin, bus, orca, tmp_path_factory):
    # The desktop's programs are the road's own (the stand-in browser, the
    # app for its links): none opens folders, whatever this machine has.
    desktop = without_system_apps(tmp_path_factory.mktemp("share"))
    a = DemoApp(road, tmp_path_factory.mktemp("user"), standin,
                extra_env={**bus.env, **desktop, "NO_AT_BRIDGE": None})
    a.connect()
    yield a
    a.stop()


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


def notifications(lines):
    return [line for line in lines if line.startswith("notification ")]


def old_sessions(app, count):
    """Sessions of the days before, "Viejo 001" (an hour old) to the
    oldest, each a job folder with the stems of a job the road separated."""
    jobs = app.engine_home / "jobs"
    model = next(m for m in sorted(jobs.glob("*/manifest.json")) if "stems" in json.loads(m.read_text()))
    saved_sessions(jobs, count, json.loads(model.read_text())["stems"], "flac")


def file_dialog(app):
    """The open dialog's window, once it shows."""
    found = xdotool("search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name", "^Abrir$")
    return found[0] if found else None


def open_settings_section(app, orca, section):
    focus(app, orca, "nav.rail button", "^Ajustes$")
    press(app, "Return")
    focus(app, orca, "dialog nav button", f"^{section}$")
    press(app, "Return")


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
def keys_as_orca_starts(app, exported, orca):
    """From "Exportar mezcla", Tab by Tab, each said, down to the lanes (the
    list "Pistas", which says the keys it takes, or the first lane's first
    control where there is no such list); there 2 and then R, Orca's own
    keys on as it starts. Gives, for each key, whether it changed the page
    and what Orca said after it."""
    for _ in range(20):
        mark = orca.mark()
        press(app, "Tab")
        orca.hear(mark, r".", timeout=SAID_WITHIN)
        orca.quiet(1)
        if any(re.match(r"^Pistas\.|^Silenciar ", line) for line in orca.since(mark)):
            break
    else:
        pytest.fail("Tab never reached the lanes:\n" + "\n".join(orca.since(mark)))
    keys = {}
    for key, change in (("2", "document.querySelectorAll('.lane .switch.solo')[1].getAttribute('aria-pressed') === 'true'"),
                        ("r", "!!document.querySelector('.trim-tools')")):
        mark = orca.mark()
        press(app, key)
        keys[key] = {"acted": acted(app, f"return {change}"),
                     "said": said_after(orca, mark, r"^notification |^No more ")}
    # The lane soloed again by its key, where the key reached the page.
    if keys["2"]["acted"]:
        press(app, "2")
        shown(app, "the solo undone", "return document.querySelectorAll('.lane .switch.solo')[1]"
                                      ".getAttribute('aria-pressed') === 'false'", 30)
    return keys


@pytest.fixture(scope="module")
def typed_range(app, keys_as_orca_starts, orca):
    """In trim mode, from "Seleccionar", Tab to "Inicio", 0:00.5 typed and
    Enter, Tab twice to "Fin", 0:02.5 typed and Enter, then the focus to
    "Exportar mezcla". Gives what Orca said after each Enter and what it
    said of the button."""
    if not app.run("return !!document.querySelector('.trim-tools')"):
        focus(app, orca, "button", "^Recortar$", role="toggle button")
        press(app, "Return")
        shown(app, "trim mode", "return !!document.querySelector('.trim-tools')", 30)
    focus(app, orca, ".trim-tools button", "^Seleccionar$", role="toggle button")
    entered = {}
    for label, typed, tabs in (("Inicio", "0:00.5", 1), ("Fin", "0:02.5", 2)):
        field = f"document.querySelector('input[aria-label=\"{label} de la exportación\"]')"
        for _ in range(tabs):
            mark = orca.mark()
            press(app, "Tab")
            orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
        shown(app, f"the focus in {label}", f"return document.activeElement === {field}", 30)
        press(app, "ctrl+a")
        xdotool("type", "--delay", "80", typed)
        shown(app, f"{typed} in {label}", f"return {field}.value === '{typed}'", 30)
        mark = orca.mark()
        press(app, "Return")
        shown(app, f"{label} set", f"return document.querySelector('.export-label small')?.textContent.includes('{typed}')",
              30)
        entered[label] = said_after(orca, mark, r"^notification Exportación de ")
    mark = orca.mark()
    focus(app, orca, "button", "^Exportar mezcla")
    button = next(line for line in orca.since(mark) if re.match(r"^Exportar mezcla\b.* push button", line))
    return entered, button


@pytest.fixture(scope="module")
def studio_keys(app, typed_range, orca):
    """With Orca's own letter keys off (Orca+Z), as the Studio's letter keys
    need: "1" solos the first lane, and again unsolos it."""
    mark = orca.mark()
    press(app, "Insert+z")
    orca.hear(mark, r"^Structural navigation keys off\.", timeout=SAID_WITHIN)
    marks = []
    for pressed, said in (("true", "activado"), ("false", "desactivado")):
        marks.append(orca.mark())
        press(app, "1")
        shown(app, "the solo switched", f"return document.querySelector('.lane .switch.solo')"
                                        f".getAttribute('aria-pressed') === '{pressed}'", 30)
        # The user presses again once the first press has been told, or
        # has had the time to be.
        try:
            orca.hear(marks[-1], rf"solo {said}\.", timeout=SAID_WITHIN)
        except AssertionError:
            pass
    mark = orca.mark()
    press(app, "Insert+z")
    orca.hear(mark, r"^Structural navigation keys on\.", timeout=SAID_WITHIN)
    return marks


@pytest.fixture(scope="module")
def chosen_song(app, studio_keys, orca, tmp_path_factory):
    """On the Separate screen, "Cambiar archivo", then in the open dialog
    Ctrl+L, a song's path and Return."""
    song = make_song(tmp_path_factory.mktemp("chosen") / "Elegida.mp3", seconds=2.0)
    focus(app, orca, "nav.rail button", "^Separar$")
    press(app, "Return")
    focus(app, orca, "button", "^Cambiar archivo$")
    mark = orca.mark()
    press(app, "Return")
    dialog = wait_until("the open dialog", lambda: file_dialog(app), 30)
    orca.hear(mark, r"file chooser", timeout=SAID_WITHIN)
    xdotool("windowactivate", "--sync", dialog)
    mark = orca.mark()
    xdotool("key", "--clearmodifiers", "ctrl+l")
    orca.hear(mark, r"^Location\.", timeout=SAID_WITHIN)
    # At a person's pace: the entry completes each name as it is typed.
    xdotool("type", "--delay", "100", str(song))
    orca.quiet(1)
    chosen = orca.mark()
    xdotool("key", "--clearmodifiers", "Return")
    app.wait_text("Elegida.mp3", 30)
    return chosen


@pytest.fixture(scope="module")
def failed_job(app, chosen_song, orca, tmp_path_factory):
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


@pytest.fixture(scope="module")
def report_typed(app, queue_run, orca):
    """Ajustes › Privacidad y diagnóstico › "Reportar", a word typed, Tab to
    the check box, Shift+Tab back to "¿Qué pasó?", then a sentence typed;
    gives where Orca's log stood before the Shift+Tab and what the field
    holds."""
    focus(app, orca, "nav.rail button", "^Ajustes$")
    press(app, "Return")
    focus(app, orca, "dialog button", "^Reportar$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^¿Qué pasó\? entry", timeout=SAID_WITHIN)
    xdotool("type", "--delay", "60", "Hola. ")
    value = lambda: app.run("return document.getElementById('report-message').value")  # noqa: E731
    wait_until("the word in the field", lambda: value() == "Hola. ", 30)
    mark = orca.mark()
    press(app, "Tab")
    orca.hear(mark, r"check box", timeout=SAID_WITHIN)
    back = orca.mark()
    press(app, "shift+Tab")
    shown(app, "the focus back in the field", "return document.activeElement?.id === 'report-message'", 30)
    # The user types once Orca has said the field, or has had the time to.
    try:
        orca.hear(back, r"¿Qué pasó\? entry", timeout=SAID_WITHIN)
    except AssertionError:
        pass
    xdotool("type", "--delay", "60", "Se quedo parado")
    try:
        wait_until("the sentence in the field", lambda: value() == "Hola. Se quedo parado", 30)
    except AssertionError:
        pass
    typed = value()
    press(app, "Escape")
    shown(app, "the report closed", "return document.querySelectorAll('dialog[open]').length === 1", 30)
    press(app, "Escape")
    shown(app, "the settings closed", "return !document.querySelector('dialog[open]')", 30)
    return back, typed


@pytest.fixture(scope="module")
def full_history(app, report_typed, orca):
    """Sessions of the days before, more than a page; the rail's "Historial" and then
    "Separar", each by Return: how long after each key Orca said the new
    screen's name, and how long it took just before to say the rail's
    button when it took the focus."""
    old_sessions(app, OLD_SESSIONS)
    delays = {}
    for button, name in (("Historial", r"^notification Historial de sesiones\."),
                         ("Separar", r"^notification Separar una canción\.")):
        before, focused = orca.mark(), orca_listener.now()
        focus(app, orca, "nav.rail button", f"^{button}$")
        pace = orca.delay(before, rf"^{button}\b.* push button", focused)
        mark, pressed = timed_press(app, orca, "Return")
        orca.hear(mark, name, timeout=SAID_WITHIN)
        delays[button] = {"named": orca.delay(mark, name, pressed), "pace": pace}
        if button == "Historial":
            shown(app, "the History's first rows", "return document.querySelectorAll('.history-item').length >= 10", 60)
            orca.quiet(2)
    return delays


@pytest.fixture(scope="module")
def history_tabs(app, full_history, orca):
    """With one spinner per core, twenty times: the rail's "Historial" by
    Return and, once its name has been said and 1.5 s have passed since the
    Return, Tab (to "Ajustes"); then "Separar" the same way. Gives how long
    after each Tab Orca said the control it reached, by the screen it came to."""
    delays = {"Historial": [], "Separar": []}
    names = {"Historial": r"^notification Historial de sesiones\.", "Separar": r"^notification Separar una canción\."}
    cores = BusyCores()
    try:
        for _ in range(TAB_ROUNDS):
            for button, name in names.items():
                focus(app, orca, "nav.rail button", f"^{button}$")
                mark, pressed = orca.mark(), time.monotonic()
                press(app, "Return")
                orca.hear(mark, name, timeout=SAID_WITHIN)
                if button == "Separar":
                    # The screen takes the focus at its first control, said
                    # before or after its name.
                    said_after(orca, mark, A_CONTROL, timeout=5)
                time.sleep(max(0.0, 1.5 - (time.monotonic() - pressed)))
                mark, at = timed_press(app, orca, "Tab")
                orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
                delays[button].append(round(orca.delay(mark, A_CONTROL, at), 2))
    finally:
        cores.stop()
    return delays


def walk_to_last_row(app, orca):
    """Down, row by row, each said before the next key, to the History's last
    row (the older sessions come on the way)."""
    last = """
        const rows = document.querySelectorAll('.history-item');
        return document.activeElement?.closest('.history-item') === rows[rows.length - 1]
          && ![...document.querySelectorAll('[role=button]')].some((b) => b.textContent.trim() === 'Mostrar sesiones anteriores');"""
    for _ in range(OLD_SESSIONS + 20):
        if app.run(last):
            return
        mark = orca.mark()
        press(app, "Down")
        orca.hear(mark, r"^Abrir «.+» en el estudio push button", timeout=SAID_WITHIN)
    pytest.fail("Down never reached the History's last row:\n" + app.text()[:2000])


@pytest.fixture(scope="module")
def walked_history(app, history_tabs, orca):
    """The rail's "Historial" by Return; there, with Orca's browse keys, Down
    until a session's row is read, then H. Then into the list by Tab from
    "Actualizar"; Ctrl+End, Tab, Shift+Tab (the focus back in the list) and
    Ctrl+Home; to the first row's "Abrir", Down to the last row, and Return:
    its session opens in the Studio. Back by the rail's "Historial",
    Tab from "Actualizar" again. Then Shift+Tab to the rail's "Separar", and,
    with a load of 20 beside the app, Return, and Tab as soon as the new
    screen's name has been said. Gives what Orca said to Down and to H, what
    it said of the control the second Tab into the list reached, and how long
    after the Tab past Ctrl+End and after the last Tab it said the control
    each reached."""
    focus(app, orca, "nav.rail button", "^Historial$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Historial de sesiones\.", timeout=SAID_WITHIN)
    orca.quiet(1)
    down = orca.mark()
    for _ in range(8):
        mark = orca.mark()
        press(app, "Down")
        said_after(orca, mark, r".", timeout=10)
        orca.quiet(1)
        if any(re.search(A_ROW, line) for line in orca.since(down)):
            break
    read = orca.since(down)
    mark = orca.mark()
    press(app, "h")
    heading = said_after(orca, mark, r"^Historial heading level 1\.", timeout=15)

    focus(app, orca, "[role=button]", "^Actualizar$")
    mark = orca.mark()
    press(app, "Tab")
    orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
    # Ctrl+End to the last row listed (its page shown at once), and Tab on
    # to the buttons of the pages; then Ctrl+Home back.
    mark = orca.mark()
    press(app, "ctrl+End")
    orca.hear(mark, r"^Eliminar .+ push button", timeout=SAID_WITHIN)
    mark, at = timed_press(app, orca, "Tab")
    orca.hear(mark, r"^Mostrar sesiones más recientes push button", timeout=SAID_WITHIN)
    after_end = round(orca.delay(mark, r"^Mostrar sesiones más recientes push button", at), 2)
    # Shift+Tab back to that "Eliminar": Orca 43 says nothing of a focus
    # that comes back by Tab to the control where its browse caret stands
    # (its WebKitGTK script drops it, on any page), and the list's keys put
    # that caret in the control they reach. The page's focus is waited for.
    press(app, "shift+Tab")
    shown(app, "the focus back on the last row's Eliminar",
          "return /^Eliminar /.test(document.activeElement?.getAttribute('aria-label') ?? '')", 30)
    orca.quiet(1)
    mark = orca.mark()
    press(app, "ctrl+Home")
    orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
    for _ in range(3):
        if app.run("return /^Abrir «/.test(document.activeElement?.getAttribute('aria-label') ?? '')"):
            break
        mark = orca.mark()
        press(app, "Right")
        orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
    walk_to_last_row(app, orca)
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Estudio: «Viejo 085\.mp3»", timeout=SAID_WITHIN)

    focus(app, orca, "nav.rail button", "^Historial$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Historial de sesiones\.", timeout=SAID_WITHIN)
    focus(app, orca, "[role=button]", "^Actualizar$")
    mark = orca.mark()
    press(app, "Tab")
    back = next(line for line in orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN) if re.search(A_CONTROL, line))

    for _ in range(15):
        mark = orca.mark()
        press(app, "shift+Tab")
        orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
        if any(re.match(r"^Separar push button", line) for line in orca.since(mark)):
            break
    else:
        pytest.fail("Shift+Tab never reached the rail's Separar:\n" + "\n".join(orca.since(mark)))
    cores = BusyCores(LOAD)
    try:
        mark = orca.mark()
        press(app, "Return")
        orca.hear(mark, r"^notification Separar una canción\.", timeout=SAID_WITHIN)
        # The screen's first control, said before or after its name, is
        # not the Tab's.
        said_after(orca, mark, A_CONTROL, timeout=5)
        mark, at = timed_press(app, orca, "Tab")
        orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
        tab = round(orca.delay(mark, A_CONTROL, at), 2)
    finally:
        cores.stop()
    return {"down": read, "h": heading, "back": back, "tab": tab, "after_end": after_end}


@pytest.fixture(scope="module")
def studio_from_rail(app, walked_history, orca):
    """The rail's "Estudio" by Return (the session of "Viejo 085" is open),
    then 2, R and I, Orca's own keys on as it starts. Gives, for each key,
    whether it did its work in the page and what Orca said after it."""
    focus(app, orca, "nav.rail button", "^Estudio$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Estudio: ", timeout=SAID_WITHIN)
    orca.quiet(1)
    keys = {}
    for key, change, said in (
            ("2", "document.querySelectorAll('.lane .switch.solo')[1].getAttribute('aria-pressed') === 'true'",
             r"^notification .+: solo activado\."),
            ("r", "!!document.querySelector('.trim-tools')", r"^notification Modo recorte activado\."),
            # At the start of the song the range stays the whole song: the
            # key's work is the range it says, the focus still on the lanes.
            ("i", "document.activeElement?.getAttribute('aria-label') === 'Pistas'", r"^notification Exportación de ")):
        mark = orca.mark()
        press(app, key)
        keys[key] = {"acted": acted(app, f"return {change}"), "said": said_after(orca, mark, said)}
    return keys


@pytest.fixture(scope="module")
def signed_in_again(app, studio_from_rail, orca):
    """In the History, "Mostrar la carpeta de «Viejo 003»" fails (no program of
    the test's desktop opens folders) and that session is hidden; the one of
    «Viejo 004» fails too and
    stays. Then Ajustes › Cuenta › "Cerrar sesión", Shift+Tab from
    "Continuar con Google", and "Continuar con Google" again. Gives where
    Orca's log stood before the Shift+Tab and before the sign-in."""
    focus(app, orca, "nav.rail button", "^Historial$")
    press(app, "Return")
    # Back to the first page (the newest session first) from the row left
    # last time.
    focus(app, orca, "[role=button]", "^Actualizar$")
    mark = orca.mark()
    press(app, "Tab")
    orca.hear(mark, A_CONTROL, timeout=SAID_WITHIN)
    mark = orca.mark()
    press(app, "ctrl+Home")
    orca.hear(mark, r"^Mostrar la carpeta de «.+» push button", timeout=SAID_WITHIN)
    for song in ("Viejo 003", "Viejo 004"):
        focus(app, orca, ".history-list [role=button]", f"^Mostrar la carpeta de «{song}»$")
        mark = orca.mark()
        press(app, "Return")
        orca.hear(mark, rf"^notification No se pudo abrir la carpeta: .*Viejo-{song[-3:]}", timeout=SAID_WITHIN)
        if song == "Viejo 003":
            app.click(".history-list [role=button]", "^Eliminar Viejo 003$")
            app.click("dialog button", "^Quitar del historial$")
            shown(app, "the session hidden", "return !document.querySelector('dialog[open]')", 30)
    open_settings_section(app, orca, "Cuenta")
    focus(app, orca, "dialog button", "^Cerrar sesión$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Sesión cerrada\.", timeout=SAID_WITHIN)
    focus(app, orca, "button", "^Continuar con Google$")
    back = orca.mark()
    press(app, "shift+Tab")
    orca.quiet(2)
    # Orca heard the first button last: the next one first, then back.
    focus(app, orca, "button", "^Continuar con Microsoft$")
    focus(app, orca, "button", "^Continuar con Google$")
    signed = orca.mark()
    press(app, "Return")
    orca.hear(signed, r"^notification .*Sesión iniciada", timeout=SAID_WITHIN)
    shown(app, "the app's frame", "return !!document.querySelector('nav.rail')", 60)
    orca.quiet(3)
    return back, signed


@pytest.fixture(scope="module")
def before_the_first(app, signed_in_again, orca):
    """Shift+Tab from the page's first control, "Ir al contenido"."""
    focus(app, orca, "a", "^Ir al contenido$", role="link")
    mark = orca.mark()
    press(app, "shift+Tab")
    orca.quiet(2)
    return mark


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


def test_the_studio_letter_keys_are_heard(orca, studio_keys):
    on, off = studio_keys
    orca.hear(on, r"^notification Voz: solo activado\.", timeout=SAID_WITHIN)
    orca.hear(off, r"^notification Voz: solo desactivado\.", timeout=SAID_WITHIN)


def test_the_studio_keys_act_and_are_heard_with_orca_as_it_starts(keys_as_orca_starts):
    solo, trim = keys_as_orca_starts["2"], keys_as_orca_starts["r"]
    assert solo["acted"] and any(line.startswith("notification Batería: solo activado.") for line in solo["said"]), solo
    assert trim["acted"] and any(line.startswith("notification Modo recorte activado.") for line in trim["said"]), trim


def test_times_typed_into_the_trim_bar_are_said_and_named_by_the_export_button(typed_range):
    entered, button = typed_range
    assert any(line.startswith("notification Exportación de 0:00.5 a 0:03.0.") for line in entered["Inicio"]), entered
    assert any(line.startswith("notification Exportación de 0:00.5 a 0:02.5.") for line in entered["Fin"]), entered
    assert button.startswith("Exportar mezcla 0:00.5 → 0:02.5 push button"), button


def test_a_song_chosen_in_the_open_dialog_is_named(orca, chosen_song):
    orca.hear(chosen_song, r"^notification Canción elegida: «Elegida\.mp3»\.", timeout=SAID_WITHIN)


def test_a_sentence_typed_after_shift_tab_back_into_the_report_arrives_whole(orca, report_typed):
    back, typed = report_typed
    assert typed == "Hola. Se quedo parado", (typed, orca.since(back))
    said = orca.hear(back, r"^¿Qué pasó\? entry", timeout=SAID_WITHIN)
    # No letter went to Orca's own navigation.
    assert not any("No more" in line or "Wrapping" in line for line in said), said


def test_the_screen_names_come_on_time_with_a_full_history(full_history):
    assert all(d["named"] <= NAMED_WITHIN + PACES_WITHIN * d["pace"] for d in full_history.values()), full_history


def test_a_tab_after_entering_or_leaving_a_full_history_is_said_at_once_with_every_core_busy(history_tabs):
    print(f"Tab said, in seconds after the key: {history_tabs}")
    for screen, delays in history_tabs.items():
        assert len(delays) == TAB_ROUNDS and max(delays) <= TAB_SAID_WITHIN, (screen, delays)


def test_browse_keys_read_the_history_rows_and_find_its_heading(walked_history):
    assert any(re.search(A_ROW, line) for line in walked_history["down"]), walked_history["down"]
    assert any(re.match(r"^Historial heading level 1\.", line) for line in walked_history["h"]), walked_history["h"]


def test_a_tab_after_ctrl_end_in_the_history_is_said_at_once(walked_history):
    assert walked_history["after_end"] <= TAB_SAID_WITHIN, walked_history["after_end"]


def test_a_history_walked_to_its_last_row_keeps_its_place_and_a_tab_after_leaving_it_is_said_at_once(walked_history):
    print(f"Tab after leaving the walked History, with a load of {LOAD} beside: said after {walked_history['tab']} s")
    assert walked_history["back"].startswith("Abrir «Viejo 085» en el estudio push button"), walked_history["back"]
    assert walked_history["tab"] <= TAB_SAID_WITHIN, walked_history["tab"]


def test_the_studio_keys_act_and_are_heard_after_the_rails_estudio(studio_from_rail):
    for key, pattern in (("2", r"^notification .+: solo activado\."), ("r", r"^notification Modo recorte activado\."),
                         ("i", r"^notification Exportación de ")):
        done = studio_from_rail[key]
        assert done["acted"] and any(re.match(pattern, line) for line in done["said"]), (key, done)


def test_a_sign_out_and_in_bring_no_old_news(app, orca, signed_in_again):
    _, signed = signed_in_again
    said = notifications(orca.since(signed))
    # The sign-in and the screen it shows: nothing that was said or shown before.
    assert len(said) == 1 and said[0].startswith("notification Sesión iniciada como DJ Prueba. "), said
    for old in ("No se pudo abrir la carpeta", "terminad", "cola", "lista", "Falló"):
        assert old not in said[0], said
    # The failure of the hidden session went with it; the other one still shows.
    assert app.find("#workspace .notice.error p", "Viejo-004"), app.text()[:2000]
    assert not app.find("#workspace .notice.error p", "Viejo-003"), app.text()[:2000]


def test_shift_tab_from_the_first_control_says_a_control(orca, signed_in_again, before_the_first):
    sign_in, _ = signed_in_again
    for mark in (sign_in, before_the_first):
        # Orca's echo of the Shift key pressed is not its answer to the key.
        said = [line for line in orca.since(mark) if line != "left shift "]
        assert said and re.search(A_CONTROL, said[0]) and "grayed" not in said[0], said
