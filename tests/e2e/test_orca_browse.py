# SPDX-License-Identifier: MIT
"""Orca's browse mode as a first way through the app, with real key presses
only: a History of 200 sessions in the app's window (the test build on the
development engine, signed in), Orca running before it opens, as a user's
Orca runs (tests/pyhelpers/orca_listener.py). The steps are fixtures, taken
once in order: B to the next button until Orca wraps, then Control+End and
Shift+B; B to a session's "Abrir en estudio" and Return on it; in the
Studio's lane list the arrows from each end, then M; back in the History,
Down line by line from its heading to the 40th session; the last session
hidden through its dialog."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from orca_keys import (A_CONTROL, SAID_WITHIN, activate, acted, bus, focus, orca, press, said_after,  # noqa: F401 (fixtures)
                       shown)
from saved_sessions import saved_sessions
from waiting import wait_until
from window_app import WindowApp, signed_in_home, xdotool

BUILD = Path(os.environ.get("TRAKO_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
EXE = os.environ.get("TRAKO_KOVI_EXE", str(BUILD / "trako-kovi"))
ENGINE = BUILD / "engine"
# A History of more sessions than one listing gives (the page lists fifty at a time).
SESSIONS = 200
# What Orca says of a button it reaches, or of its wrapping to the top.
BUTTON_OR_WRAP = r"push button\b|^Wrapping to top\."
# The session Down reads on to from the heading.
READ_TO = 40


@pytest.fixture(scope="module")
def app(bus, orca, tmp_path_factory):
    if not (ENGINE / "worker" / "separate.py").is_file():
        pytest.skip(f"no development engine in {ENGINE}")
    home = signed_in_home(tmp_path_factory.mktemp("user"))
    tone = tmp_path_factory.mktemp("tone") / "tono.wav"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "sine=frequency=440:duration=2", "-ac", "2", str(tone)], check=True)
    saved_sessions(home / "engine-home" / "jobs", SESSIONS, {name: tone for name in ("vocals", "drums", "bass", "other")},
                   "wav")
    a = WindowApp(EXE, home, extra_env={"TRAKO_KOVI_HOME": str(ENGINE), "TRAKO_ENGINE_HOME": str(home / "engine-home"),
                                        **bus.env, "NO_AT_BRIDGE": None})
    a.connect()
    a.wait_text("Sube una canción", 60)
    yield a
    a.stop()


def heard_each(orca, key, pattern, until=None, most=100, then=None):
    """`key()` again and again, each time once Orca has said a line that
    matches `pattern` after it (a press it leaves unsaid fails), `then()`
    after each; gives the lines said after each press, and stops after the
    one whose lines match `until`."""
    said = []
    for _ in range(most):
        mark = orca.mark()
        key()
        try:
            lines = orca.hear(mark, pattern, timeout=SAID_WITHIN)
        finally:
            # Also after a press left unsaid: a Shift still held would
            # reach every later test's keys.
            if then:
                then()
        said.append(lines)
        if until and any(re.search(until, line) for line in lines):
            break
    return said


def plain(app, key):
    return lambda: press(app, key)


# Shift held while B goes down and up as a person presses it, and let go
# once Orca has answered. Let go of while Orca works out its answer (as
# xdotool's shift+b does at once), the Shift key reaches the window then:
# GTK holds the window until Orca has seen that key, WebKit waits on the
# window for the page's place on the screen that Orca asked for, and Orca
# gives up on it after 0.8 s and says nothing (Orca 43, WebKitGTK 2.50 and
# GTK 3's key snooping, whatever the page).
def shift_down_and(app, key):
    def down():
        activate(app)
        subprocess.run(["sh", "-c", f"xdotool keydown shift; sleep 0.05; xdotool keydown {key}; sleep 0.1; "
                                    f"xdotool keyup {key}"], check=True)
    return down


def shift_up():
    xdotool("keyup", "shift")


def buttons(lines):
    """The buttons Orca named, in order."""
    return [m.group(1) for line in lines if (m := re.match(r"^(.+?) push button\b", line))]


@pytest.fixture(scope="module")
def history(app, orca):
    """The rail's "Historial" by Return: the sessions whose rows show in the
    window then (the first screenful)."""
    focus(app, orca, "nav.rail button", "^Historial$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Historial de sesiones\.", timeout=SAID_WITHIN)
    wait_until("the History's rows", lambda: app.run("return document.querySelectorAll('.history-item').length"), 60)
    return app.run("""
        return [...document.querySelectorAll('.history-item')]
          .filter((row) => row.getBoundingClientRect().top < innerHeight)
          .map((row) => row.querySelector('strong').textContent);""")


@pytest.fixture(scope="module")
def by_b(app, orca, history):
    """B, from the heading, until Orca wraps to the top: what it said."""
    said = heard_each(orca, plain(app, "b"), BUTTON_OR_WRAP, until=r"^Wrapping to top\.")
    return [line for lines in said for line in lines]


@pytest.fixture(scope="module")
def by_shift_b(app, orca, by_b):
    """Control+End, then Shift+B back over the last two rows: the rows'
    names on the page it shows then, and what Orca said from Control+End on."""
    mark = orca.mark()
    press(app, "ctrl+End")
    ended = said_after(orca, mark, r".", timeout=15)
    orca.quiet(1)
    shown = app.run("return [...document.querySelectorAll('.history-item strong')].map((s) => s.textContent)")
    said = heard_each(orca, shift_down_and(app, "b"), BUTTON_OR_WRAP, until=rf"^Mostrar la carpeta de «{shown[-2]}»",
                      most=10, then=shift_up)
    return shown, ended + [line for lines in said for line in lines]


@pytest.fixture(scope="module")
def opened_by_b(app, orca, by_shift_b):
    """From the heading again, B to "Abrir «Viejo 003» en el estudio", then
    Return: whether the Studio opened on it, and what Orca said."""
    press(app, "ctrl+Home")
    orca.quiet(1)
    heard_each(orca, plain(app, "b"), BUTTON_OR_WRAP, until=r"^Abrir «Viejo 003» en el estudio push button")
    mark = orca.mark()
    press(app, "Return")
    opened = acted(app, "return document.querySelector('.studio h1')?.textContent === 'Viejo 003.mp3'", timeout=30)
    return opened, said_after(orca, mark, r"^notification Estudio: «Viejo 003\.mp3»", timeout=30 if opened else 5)


@pytest.fixture(scope="module")
def lane_keys(app, orca, opened_by_b):
    """In the Studio opened from the row (its lane list takes the focus;
    where Return on the row's button did not open it, a click on that
    button does), Up twice, Down to the last lane and once more, then M:
    what Orca said after each key, where the focus was, and which lane M
    silenced."""
    if not opened_by_b[0]:
        app.run("""[...document.querySelectorAll('[aria-label]')]
          .find((b) => b.getAttribute('aria-label') === 'Abrir «Viejo 003» en el estudio').click();""")
    wait_until("the lane list focused", lambda: app.run(
        "return document.activeElement?.getAttribute('aria-label') === 'Pistas'"), 60)
    orca.quiet(1)
    lanes = app.run("return document.querySelectorAll('.lane').length")
    steps = []
    for key in ["Up", "Up"] + ["Down"] * lanes:
        mark = orca.mark()
        press(app, key)
        steps.append((key, said_after(orca, mark, r"^notification .+, \d de \d: ", timeout=15),
                      app.run("return document.activeElement?.getAttribute('aria-label')")))
    mark = orca.mark()
    press(app, "m")
    muted = acted(app, "return [...document.querySelectorAll('.lane')].at(-1)"
                       ".querySelector('.switch.mute').getAttribute('aria-pressed') === 'true'")
    return lanes, steps, muted, said_after(orca, mark, r"^notification .+: silenciada\.", timeout=15)


@pytest.fixture(scope="module")
def read_down(app, orca, history):
    """Back in the History by the rail (the page's caret at its heading),
    Down until Orca reads the 40th session: what it said after each press
    (each waited for)."""
    focus(app, orca, "nav.rail button", "^Historial$")
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"^notification Historial de sesiones\.", timeout=SAID_WITHIN)
    orca.quiet(1)
    return heard_each(orca, plain(app, "Down"), r".", until=rf"Viejo {READ_TO:03d}\b", most=4 * READ_TO)


@pytest.fixture(scope="module")
def hid_last(app, orca, history):
    """Into the list by Tab from "Actualizar"; there, Control+End to the last
    session listed, Down for the older ones and Control+End again, to the
    last of all; "Eliminar" there, Return, Tab to "Quitar del historial" and
    Return: what Orca said after it, and the focused control."""
    focus(app, orca, "button, [role=button]", "^Actualizar$")
    # Orca 43 says nothing of a focus that comes to the control where its
    # browse caret stands, as the steps before may have left it: the page's
    # focus is waited for.
    press(app, "Tab")
    shown(app, "the focus in the list", "return !!document.activeElement?.closest('.history-list')", 30)
    orca.quiet(1)
    for key, said in (("ctrl+End", r"^Eliminar Viejo 050 push button"), ("Down", r"^Eliminar Viejo 051 push button"),
                      ("ctrl+End", rf"^Eliminar Viejo {SESSIONS:03d} push button")):
        mark = orca.mark()
        press(app, key)
        orca.hear(mark, said, timeout=SAID_WITHIN)
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, r"dialog", timeout=SAID_WITHIN)
    heard_each(orca, plain(app, "Tab"), A_CONTROL, until=r"^Quitar del historial push button", most=4)
    mark = orca.mark()
    press(app, "Return")
    orca.hear(mark, rf"^notification «Viejo {SESSIONS:03d}» quitada del historial\.", timeout=SAID_WITHIN)
    said = said_after(orca, mark, A_CONTROL, timeout=15)
    return said, app.run("return document.activeElement?.getAttribute('aria-label')")


def test_b_reaches_every_button_of_the_first_screenful_and_says_eliminar_opens_a_dialog(history, by_b):
    named = buttons(by_b)
    for song in history:
        for button in (f"Mostrar la carpeta de «{song}»", f"Abrir «{song}» en el estudio", f"Eliminar {song}"):
            assert button in named, (button, by_b)
    assert len(history) >= 4, history
    # Each "Eliminar" tells that it opens a dialog.
    for k, line in enumerate(by_b):
        if re.match(r"^Eliminar .+ push button", line):
            assert k + 1 < len(by_b) and by_b[k + 1].startswith("Abre un diálogo."), by_b[k:k + 2]


def test_shift_b_after_control_end_reaches_the_last_rows(by_shift_b):
    shown, said = by_shift_b
    named = buttons(said)
    for song in shown[-2:]:
        for button in (f"Eliminar {song}", f"Abrir «{song}» en el estudio", f"Mostrar la carpeta de «{song}»"):
            assert button in named, (button, said)


def test_return_on_a_button_reached_by_b_opens_its_session(opened_by_b):
    opened, said = opened_by_b
    assert opened, said
    assert any(line.startswith("notification Estudio: «Viejo 003.mp3»") for line in said), said


def test_the_arrows_stay_in_the_lane_list_at_both_ends_and_m_acts_on_the_lane_chosen(lane_keys):
    lanes, steps, muted, said = lane_keys
    # Each key's word on the lane it chose; the list's own name, which a busy
    # Orca may say only after the first key, comes before it.
    chosen = [next((int(m.group(1)) for line in lines if (m := re.search(r", (\d) de \d: ", line))), None)
              for _, lines, _ in steps]
    assert chosen == [1, 1] + list(range(2, lanes + 1)) + [lanes], steps
    assert all(focused == "Pistas" for _, _, focused in steps), steps
    assert muted and said, (muted, said)


def test_down_from_the_heading_reads_every_line_to_the_40th_session(read_down):
    # Each press waited for its word (none silent), and the 40th came.
    lines = [line for said in read_down for line in said]
    assert any(re.search(rf"Viejo {READ_TO:03d}\b", line) for line in lines), lines
    # Every session on the way was read.
    for k in range(1, READ_TO + 1):
        assert any(f"Viejo {k:03d}" in line for line in lines), (k, lines)


def test_hiding_the_last_session_leaves_the_focus_on_the_one_before(hid_last):
    said, focused = hid_last
    assert focused == f"Eliminar Viejo {SESSIONS - 1:03d}", (focused, said)
    assert any(line.startswith(f"Eliminar Viejo {SESSIONS - 1:03d} push button") for line in said), said
