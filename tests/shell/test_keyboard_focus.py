# SPDX-License-Identifier: MIT
# The keyboard focus in the real window, by real key presses (xdotool): the
# History's "Actualizar", unavailable while the list loads, keeps the focus
# that pressed it, drawn with its ring, and the next Tab goes on from it.
import json
import re
import subprocess
from pathlib import Path

from conftest import signed_in_home, windows_of
from waiting import wait_until
from window_app import xdotool

# The focused element as the keyboard user meets it: its name, whether the
# ring shows, and a number that tells one element from another.
FOCUS = """
    const el = document.activeElement;
    if (!el || el === document.body) return { name: '', ring: false, id: 0 };
    el.__focusId ??= (globalThis.__focusIds = (globalThis.__focusIds ?? 0) + 1);
    const style = getComputedStyle(el);
    return {
      name: (el.getAttribute('aria-label') || el.textContent || '').replace(/\\s+/g, ' ').trim(),
      ring: el.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
      id: el.__focusId,
    };"""


def make_job(jobs: Path) -> Path:
    """A finished job: one FLAC stem and its manifest."""
    job = jobs / "Noche-1700000000000"
    (job / "stems").mkdir(parents=True)
    stem = job / "stems" / "vocals.flac"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1",
                    str(stem)], check=True, timeout=60)
    (job / "manifest.json").write_text(json.dumps({"input": str(jobs / "Noche.flac"), "profile": "fast",
                                                   "format": "flac", "stems": {"vocals": str(stem)}}))
    return job


def focus(app):
    return app.run(FOCUS)


def tab(app):
    """One real Tab; returns the focus once it has moved."""
    before = focus(app)["id"]
    xdotool("key", "--clearmodifiers", "Tab")
    return wait_until("the focus to move", lambda: (now := focus(app))["id"] != before and now, 10)


def test_actualizar_keeps_the_focus_while_the_history_reloads(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    make_job(home / "engine-home" / "jobs")
    app = start_app(home=home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home")})
    app.click("button", "^Historial$")
    app.wait_text("Mostrar carpeta")
    window = wait_until("the window", lambda: (w := windows_of(app.pid, visible=True)) and w[0], 30)
    xdotool("windowactivate", "--sync", window)

    now = focus(app)
    for _ in range(30):
        if now["name"] == "Actualizar":
            break
        now = tab(app)
    assert now["name"] == "Actualizar", now
    # Every change of the button's availability, as it happens.
    assert app.run("""
        globalThis.__busy = [];
        const button = document.activeElement;
        new MutationObserver(() => globalThis.__busy.push(button.matches(':disabled, [aria-disabled="true"]')))
          .observe(button, { attributes: true, attributeFilter: ['disabled', 'aria-disabled'] });
        return true;""") is True
    xdotool("key", "--clearmodifiers", "Return")
    wait_until("the list to load again", lambda: app.run("return globalThis.__busy") == [True, False], 20,
               detail=lambda: app.run("return globalThis.__busy"))

    after = focus(app)
    assert (after["id"], after["name"], after["ring"]) == (now["id"], "Actualizar", True), after
    # One Tab into the History's list, on the first session's main action.
    assert re.fullmatch(r"Abrir «.+» en el estudio", tab(app)["name"])
