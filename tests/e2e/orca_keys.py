# SPDX-License-Identifier: MIT
"""What the Orca suites share: Orca on buses of the suite's own, listening
before the window opens, and real key presses in the window, each given the
time Orca takes to say what it brought."""
import ctypes
import shutil
from pathlib import Path

import pytest

from a11y_bus import BUS_LAUNCHER, AccessibilityBus
from conftest import ARTIFACTS
from waiting import wait_until
from window_app import xdotool
import orca_listener

# Once a step has shown its result on the screen, what Orca says of it
# follows within this time (Orca reads the window over D-Bus, event by event:
# with every core busy it falls tens of seconds behind the page).
SAID_WITHIN = 60
# What Orca says of a control that takes the focus ends with its role.
A_CONTROL = r"(push button|link|check box|radio button|entry|slider|combo box|toggle button)\b.*\.$"


@pytest.fixture(scope="module")
def bus(tmp_path_factory, request):
    if not BUS_LAUNCHER.is_file() or not shutil.which("dbus-run-session"):
        pytest.skip("at-spi2-core is not installed")
    if not orca_listener.available():
        pytest.skip("Orca is not installed")
    b = AccessibilityBus(tmp_path_factory.mktemp("a11y"))
    yield b
    b.stop()
    keep_logs(request, Path(b.log.name))


@pytest.fixture(scope="module")
def orca(bus, tmp_path_factory, request):
    """Orca, running before the window opens, as a blind user's Orca is."""
    o = orca_listener.Orca(bus.env, tmp_path_factory.mktemp("orca"))
    yield o
    o.stop()
    keep_logs(request, o.log, o.debug_log, o.log.parent / "orca-output.log")


def keep_logs(request, *logs):
    """What Orca said and printed and the bus's log, kept with the run's
    screenshots: pytest's own folders last only three runs of any suite of
    this user, and a failure is often looked at later."""
    keep = ARTIFACTS / f"orca-{request.module.__name__}"
    for log in logs:
        try:
            if log.is_file():
                keep.mkdir(parents=True, exist_ok=True)
                shutil.copy2(log, keep / log.name)
        except OSError as e:
            print(f"orca logs: {log} not kept: {e}")


def activate(app):
    window = wait_until("the window", app.window, 30)
    xdotool("windowactivate", "--sync", window)


def press(app, key):
    """A real key press in the window, as the user makes it."""
    activate(app)
    xdotool("key", "--clearmodifiers", key)


def timed_press(app, orca, key):
    """press(), giving Orca's log mark and the time of day as the key goes:
    the window is found and activated first, so what that costs the test on
    a busy machine (two programs started) is not counted as the app's."""
    activate(app)
    mark, at = orca.mark(), orca_listener.now()
    xdotool("key", "--clearmodifiers", key)
    return mark, at


def focus(app, orca, selector, pattern, role="push button"):
    """Moves the keyboard focus to the control, as Tab would bring it there,
    and waits until Orca has said it, as the user hears it before pressing
    a key: Orca lags behind the page, and a key pressed before it has caught
    up ends the control before Orca reads it."""
    wait_until(f"{selector} {pattern!r}", lambda: (f := app.find(selector, pattern)) and f["enabled"], 60,
               detail=lambda: app.text()[:2000])
    # A user's key moves the focus in the active window only; Orca drops a
    # focus change in a window it does not hold active.
    activate(app)
    mark = orca.mark()
    moved = app.run(f"""
        const re = new RegExp({pattern!r});
        const named = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\\s+/g, ' ').trim();
        const el = [...document.querySelectorAll({selector!r})].find((e) => re.test(named(e)));
        const moved = document.activeElement !== el;
        el.focus();
        return moved;""")
    orca.hear(mark if moved else 0, pattern.removesuffix("$") + rf".* {role}\b", timeout=SAID_WITHIN)


def shown(app, what, script, timeout):
    wait_until(what, lambda: app.run(script), timeout, detail=lambda: app.text()[:2000])


def said_after(orca, mark, pattern, timeout=SAID_WITHIN):
    """The lines Orca said after `mark` once one matches `pattern`, or all
    it said by `timeout` when none did."""
    try:
        return orca.hear(mark, pattern, timeout=timeout)
    except AssertionError:
        return orca.since(mark)


def acted(app, script, timeout=15):
    """Whether the page came to hold `script` within `timeout`."""
    try:
        shown(app, "the key's change", script, timeout)
        return True
    except AssertionError:
        return False


def key_repeat(on: bool):
    """Turns the X server's key repeat on or off (the suite's own server)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XAutoRepeatOn.argtypes = x11.XAutoRepeatOff.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    (x11.XAutoRepeatOn if on else x11.XAutoRepeatOff)(display)
    x11.XCloseDisplay(display)


@pytest.fixture(scope="module")
def held_keys():
    """Keys that stay down until Orca has answered them (key_down below):
    the server repeats none of them meanwhile."""
    key_repeat(False)
    yield
    key_repeat(True)


def key_down(app, orca, keys, pattern):
    """`keys` (xdotool names, the last one the key, those before it its
    modifiers) pressed and held until Orca has said a line that matches
    `pattern`, then let go; gives the lines said meanwhile. A key let go of
    while Orca works out its answer reaches the window then: GTK holds the
    window until Orca has seen that key, WebKit waits on the window for the
    page's place on the screen that Orca asked for, and Orca gives up on it
    after 0.8 s and says nothing (Orca 43, WebKitGTK 2.50 and GTK 3's key
    snooping, whatever the page: a person's press lands in it now and then,
    most often on a busy machine)."""
    activate(app)
    mark = orca.mark()
    for key in keys:
        xdotool("keydown", key)
    try:
        return orca.hear(mark, pattern, timeout=SAID_WITHIN)
    finally:
        for key in reversed(keys):
            xdotool("keyup", key)
