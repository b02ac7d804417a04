# SPDX-License-Identifier: MIT
# The window where Debian 12's default session puts it: GNOME Shell 43 as
# the Wayland compositor, the app a native Wayland client that draws its own
# title bar and is told no work area by GTK. On a 1024 × 600 screen, on a
# 1920 × 1200 panel at scale 2 (960 × 600 logical pixels), when moved from a
# large monitor to a 1024 × 600 one (also once that one was unplugged and
# plugged again), through a day of monitors unplugged and plugged back and
# of GNOME's own keys, through a scale changed while it is restored, and
# restored beside a smaller monitor, maximized or restored, the frame GNOME
# Shell reports lies inside the work area of its monitor, a restore is never
# undone, and a click of the compositor's own pointer on the rail's
# "Ajustes" opens the whole settings dialog. GNOME Shell runs headless on
# virtual monitors, laid out for each case through Mutter's DisplayConfig (a
# monitor left out is switched off: its output leaves the client's globals
# as an unplugged one does); the pointer and the keyboard are virtual input
# devices of GNOME Shell's seat, as a remote desktop's are.
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from gnome_session import GnomeSession, missing  # noqa: E402
from real_separation import EXE  # noqa: E402
from waiting import wait_until  # noqa: E402
from window_app import wait_for_log  # noqa: E402

from conftest import starting_apps  # noqa: E402

# The virtual monitors, by their connectors.
LARGE, SMALL, FULL_HD, LAPTOP = "Meta-0", "Meta-1", "Meta-2", "Meta-3"
MONITORS = [(1920, 1200), (1024, 600), (1920, 1080), (1366, 768)]

# The app's window as GNOME Shell has it, in the stage's pixels (device
# pixels under GNOME's default layout): its frame (its own title bar
# included), the work area of the monitor it is on, and its state.
WINDOW = """(() => {
    const window = global.get_window_actors().map((actor) => actor.meta_window)
        .find((w) => w.get_pid() === %d && w.get_title() === 'TRAKO KOVI DJ');
    if (!window) return null;
    const r = window.get_frame_rect();
    const monitor = window.get_monitor();
    const m = Main.layoutManager.monitors[monitor];
    const a = Main.layoutManager.getWorkAreaForMonitor(monitor);
    return { frame: [r.x, r.y, r.width, r.height], area: [a.x, a.y, a.width, a.height],
             monitor: [m.x, m.y, m.width, m.height], maximized: window.get_maximized() === 3 };
})()"""

# What the compositor's pointer does: GNOME Shell's own virtual pointer,
# made once, moved to a point of the stage or pressed and released there.
POINTER = """(() => {
    const { Clutter, GLib } = imports.gi;
    global._trakoPointer ??= Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    const time = GLib.get_monotonic_time();
    %s;
    return true;
})()"""
MOVE = "global._trakoPointer.notify_absolute_motion(time, %d, %d)"
CLICK = ("global._trakoPointer.notify_button(time, Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED); "
         "global._trakoPointer.notify_button(time + 50000, Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED)")

# GNOME Shell's own virtual keyboard, made once: keys (evdev codes) pressed
# in order and released the other way round, as GNOME's shortcuts are typed.
KEYS = """(() => {
    const { Clutter, GLib } = imports.gi;
    global._trakoKeyboard ??= Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
    let time = GLib.get_monotonic_time();
    const keys = %s;
    for (const key of keys)
        global._trakoKeyboard.notify_key(time += 20000, key, Clutter.KeyState.PRESSED);
    for (const key of keys.reverse())
        global._trakoKeyboard.notify_key(time += 20000, key, Clutter.KeyState.RELEASED);
    return true;
})()"""
SUPER, SHIFT, LEFT, RIGHT, UP, DOWN = 125, 42, 105, 106, 103, 108

# The rail's "Ajustes" in the page's pixels, and the page's size.
AJUSTES = """
    const button = [...document.querySelectorAll('nav.rail button')].find((b) => b.textContent.trim() === 'Ajustes');
    if (!button) return null;
    const r = button.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, width: innerWidth, height: innerHeight };"""

# The settings dialog's top and bottom and the page's height, once it is
# open and drawn.
SETTINGS = """
    const dialog = document.querySelector('dialog.settings-dialog[open]');
    if (!dialog) return null;
    await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
    const r = dialog.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: innerHeight };"""


def gnome_on_wayland(tmp_path_factory):
    """A generator for fixtures: yields GNOME Shell on the virtual monitors,
    then ends it."""
    lacking = missing(wayland=True)
    if lacking:
        pytest.skip(f"GNOME Shell cannot start here: {', '.join(lacking)} missing")
    if not EXE:
        pytest.skip("TRAKO_KOVI_EXE names no program")
    session = GnomeSession(tmp_path_factory.mktemp("gnome-wayland"), EXE, monitors=MONITORS)
    yield session
    session.stop()
    assert session.leftovers() == [], "processes of the desktop outlived it"


@pytest.fixture(scope="module")
def wayland_gnome(tmp_path_factory):
    yield from gnome_on_wayland(tmp_path_factory)


@pytest.fixture
def start_app_on_wayland(wayland_gnome, tmp_path):
    """Starts trako-kovi-test on the desktop (signed in) with no banner over
    it; stops what it started."""
    wayland_gnome.eval("Main.messageTray.getSources().forEach((source) => source.destroy()); true")
    yield from starting_apps(wayland_gnome, tmp_path)


@pytest.fixture
def new_wayland_gnome(tmp_path_factory):
    """GNOME Shell started for the test alone: its first restore of a
    window is the one a new desktop makes."""
    yield from gnome_on_wayland(tmp_path_factory)


def inside(rect, area):
    return (area[0] <= rect[0] and rect[0] + rect[2] <= area[0] + area[2] and
            area[1] <= rect[1] and rect[1] + rect[3] <= area[1] + area[3])


def layout(gnome, app):
    """The window as GNOME Shell has it and the rail's "Ajustes" on the
    stage; None until both are there. The maximized window's page fills
    its frame below the title bar, edge to edge."""
    window = gnome.eval(WINDOW % app.pid)
    page = app.run(AJUSTES)
    if window is None or page is None:
        return None
    x, y, width, height = window["frame"]
    scale = width / page["width"]  # stage pixels per pixel of the page
    top = y + height - page["height"] * scale
    return {**window, "ajustes": (round(x + page["x"] * scale), round(top + page["y"] * scale))}


def fits(gnome, app, monitor, maximized=True):
    """The layout once the window is (maximized) on `monitor`'s (x, y) (on
    any monitor for None), its frame inside that monitor's work area; else
    None."""
    now = layout(gnome, app)
    if now is None or (monitor is not None and now["monitor"][:2] != list(monitor)) or now["maximized"] != maximized:
        return None
    return now if inside(now["frame"], now["area"]) and inside([*now["ajustes"], 1, 1], now["area"]) else None


def point_at(gnome, x, y):
    gnome.eval(POINTER % (MOVE % (x, y)))
    wait_until(f"the pointer at {x}, {y}", lambda: gnome.eval("global.get_pointer().slice(0, 2)") == [x, y], 15)


def settled(gnome, app, monitor, maximized, still=1.5):
    """A check for wait_until: the layout once the window has fit as
    `fits` asks, unchanged, for `still` seconds (GNOME Shell and the app
    are done with the last change); else None."""
    seen = {}

    def check():
        now = fits(gnome, app, monitor, maximized)
        if now != seen.get("layout"):
            seen.update(layout=now, since=time.monotonic())
            return None
        return now if now is not None and time.monotonic() - seen["since"] >= still else None
    return check


def click_ajustes(gnome, app, monitor, tmp_path, name, maximized=True):
    """Waits for the (maximized) window to fit the work area of the monitor
    at (x, y) (of its monitor for None), settled, then clicks "Ajustes" with
    the compositor's pointer: the settings open. Returns the layout. The
    screen as it was is kept in `name`.png where it fails."""
    try:
        now = wait_until(
            f"the window {'maximized ' if maximized else ''}inside the work area of the monitor at {monitor}",
            settled(gnome, app, monitor, maximized), 60, detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
        point_at(gnome, *now["ajustes"])
        gnome.eval(POINTER % CLICK)
        dialog = wait_until("the settings dialog", lambda: app.run(SETTINGS), 15,
                            detail=lambda: f"{layout(gnome, app)}\n{app.text()[:1000]}")
        # The whole dialog on the page, and so on the screen.
        assert 0 <= dialog["top"] and dialog["bottom"] <= dialog["height"], dialog
    except AssertionError:
        gnome.screenshot(tmp_path / f"{name}.png")
        raise
    app.run("document.querySelector('dialog.settings-dialog[open]').close(); return true")
    return now


def meta_window(app):
    return ("global.get_window_actors().map((actor) => actor.meta_window)"
            ".find((w) => w.get_pid() === %d && w.get_title() === 'TRAKO KOVI DJ')" % app.pid)


def press(gnome, app, *keys):
    """Types GNOME's shortcut `keys` on its virtual keyboard, once the app's
    window has the focus (the shortcut acts on that window)."""
    wait_until("the window to have the focus", lambda: gnome.eval(f"global.display.focus_window === {meta_window(app)}"),
               30)
    gnome.eval(KEYS % list(keys))


def start_on_the_first(gnome, start_app, monitors):
    """Lays out `monitors`, the first at 0, 0, and starts the app there
    (GNOME opens a window on the monitor under the pointer), maximized."""
    gnome.configure_monitors(monitors)
    point_at(gnome, 100, 100)
    app = start_app()
    wait_until("the window maximized on the first monitor", lambda: fits(gnome, app, (0, 0)), 60,
               detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
    return app


# Restored (as Super+Down does), the window is made to fit: at its smallest
# size (980 pixels wide, the work area's height) where that is less than the
# work area, else the whole work area, still restored (a restore is the
# user's, never undone).
@pytest.mark.parametrize("monitors", [
    [(SMALL, 0, 0, 1.0)],
    [(LARGE, 0, 0, 2.0)],
], ids=["1024x600", "1920x1200 at scale 2"])
def test_on_a_small_screen_the_window_fits_the_work_area_and_ajustes_takes_a_click(
        wayland_gnome, start_app_on_wayland, monitors, tmp_path):
    gnome = wayland_gnome
    gnome.configure_monitors(monitors)
    app = start_app_on_wayland()
    click_ajustes(gnome, app, (0, 0), tmp_path, "maximized")
    gnome.eval(f"{meta_window(app)}.unmaximize(imports.gi.Meta.MaximizeFlags.BOTH); true")
    wait_for_log(app, "window: does not fit", 30)
    click_ajustes(gnome, app, (0, 0), tmp_path, "restored", maximized=False)


@pytest.mark.parametrize("replugged", [False, True], ids=["two monitors", "the small one unplugged and plugged again"])
def test_moved_to_a_smaller_monitor_the_window_fits_there_and_ajustes_takes_a_click(
        wayland_gnome, start_app_on_wayland, replugged, tmp_path):
    gnome = wayland_gnome
    both = [(LARGE, 0, 0, 1.0), (SMALL, 1920, 0, 1.0)]
    gnome.configure_monitors(both)
    # GNOME opens a window on the monitor under the pointer.
    point_at(gnome, 960, 600)
    app = start_app_on_wayland()
    on_large = lambda maximized=True: fits(gnome, app, (0, 0), maximized)  # noqa: E731
    wait_until("the window maximized on the large monitor", on_large, 60,
               detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
    if replugged:
        gnome.configure_monitors(both[:1])
        gnome.configure_monitors(both)
    # What Super+Shift+Right does.
    small = gnome.eval("Main.layoutManager.monitors.findIndex((m) => m.x === 1920)")
    gnome.eval(f"{meta_window(app)}.move_to_monitor({small}); true")
    click_ajustes(gnome, app, (1920, 0), tmp_path, "moved")

    # Restored on the large monitor and then moved to the small one, it is
    # made to fit there.
    gnome.eval(f"{meta_window(app)}.move_to_monitor(0); true")
    wait_until("the window maximized on the large monitor", on_large, 30,
               detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
    gnome.eval(f"{meta_window(app)}.unmaximize(imports.gi.Meta.MaximizeFlags.BOTH); true")
    wait_until("the window restored on the large monitor", lambda: on_large(False), 30,
               detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
    gnome.eval(f"{meta_window(app)}.move_to_monitor({small}); true")
    click_ajustes(gnome, app, (1920, 0), tmp_path, "moved-restored", maximized=False)


# A day of monitors, as the window met it: 1920 × 1080 (primary) and
# 1024 × 600 to its right, the window moved and restored by GNOME's keys and
# each monitor unplugged and plugged back under it. After each step, once
# GNOME Shell has settled, the frame lies inside the work area of the
# monitor the window is on, maximized or restored as the step leaves it, and
# "Ajustes" takes a click.
def test_through_monitors_unplugged_and_plugged_back_the_window_stays_inside_its_work_area(
        wayland_gnome, start_app_on_wayland, tmp_path):
    gnome = wayland_gnome
    both = [(FULL_HD, 0, 0, 1.0), (SMALL, 1920, 0, 1.0)]
    app = start_on_the_first(gnome, start_app_on_wayland, both)

    def keys(*typed):
        return lambda: press(gnome, app, *typed)

    def monitors(laid_out):
        return lambda: gnome.configure_monitors(laid_out)

    steps = [
        # (what is done, the monitor the window is then on, maximized)
        ("started", lambda: None, (0, 0), True),
        ("Super+Shift+Right", keys(SUPER, SHIFT, RIGHT), (1920, 0), True),
        ("Super+Shift+Left", keys(SUPER, SHIFT, LEFT), (0, 0), True),
        ("Super+Down", keys(SUPER, DOWN), (0, 0), False),
        ("1920x1080 unplugged", monitors([(SMALL, 0, 0, 1.0)]), (0, 0), False),
        ("Super+Down again", keys(SUPER, DOWN), (0, 0), False),
        ("Super+Up", keys(SUPER, UP), (0, 0), True),
        ("1920x1080 plugged back", monitors(both), (1920, 0), True),
        ("Super+Down on the 1024x600", keys(SUPER, DOWN), (1920, 0), False),
        ("1024x600 unplugged", monitors(both[:1]), (0, 0), False),
        ("1024x600 plugged back", monitors(both), (1920, 0), False),
    ]
    for i, (done, step, monitor, maximized) in enumerate(steps):
        step()
        try:
            click_ajustes(gnome, app, monitor, tmp_path, f"{i}", maximized)
        except AssertionError as e:
            raise AssertionError(f"after {done}: {e}") from None


# One 1920 × 1080 monitor, the window restored, its scale set to 200 % and
# back in the running session: the frame lies inside the work area of the
# 960 × 540 logical pixels and then of the whole monitor again, GNOME's keys
# maximize and restore it there, and "Ajustes" takes a click each time.
def test_a_scale_changed_under_the_restored_window_leaves_it_inside_its_work_area(
        wayland_gnome, start_app_on_wayland, tmp_path):
    gnome = wayland_gnome

    def at(scale):
        return [(FULL_HD, 0, 0, scale)]

    app = start_on_the_first(gnome, start_app_on_wayland, at(1.0))
    press(gnome, app, SUPER, DOWN)
    click_ajustes(gnome, app, (0, 0), tmp_path, "restored", maximized=False)
    gnome.configure_monitors(at(2.0))
    try:
        click_ajustes(gnome, app, (0, 0), tmp_path, "at-200", maximized=False)
        press(gnome, app, SUPER, UP)
        click_ajustes(gnome, app, (0, 0), tmp_path, "at-200-maximized")
        press(gnome, app, SUPER, DOWN)
        click_ajustes(gnome, app, (0, 0), tmp_path, "at-200-restored", maximized=False)
    except AssertionError as e:
        raise AssertionError(f"at 200 %: {e}") from None
    gnome.configure_monitors(at(1.0))
    try:
        click_ajustes(gnome, app, (0, 0), tmp_path, "at-100", maximized=False)
    except AssertionError as e:
        raise AssertionError(f"back at 100 %: {e}") from None


# Beside a smaller monitor, the window maximized on the 1920 × 1080 one,
# moved to the other and back by GNOME's keys, then restored with
# Super+Down: it stays restored, at its usual size (1200 × 820 below its
# title bar), which fits there, whatever the smaller monitor it was on.
@pytest.mark.parametrize("other", [SMALL, LAPTOP], ids=["1024x600", "1366x768"])
def test_restored_beside_a_smaller_monitor_the_window_keeps_its_size_there(new_wayland_gnome, other, tmp_path):
    gnome = new_wayland_gnome
    apps = starting_apps(gnome, tmp_path)
    app = start_on_the_first(gnome, next(apps), [(FULL_HD, 0, 0, 1.0), (other, 1920, 0, 1.0)])
    try:
        press(gnome, app, SUPER, SHIFT, RIGHT)
        wait_until("the window maximized on the smaller monitor", lambda: fits(gnome, app, (1920, 0)), 30,
                   detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
        press(gnome, app, SUPER, SHIFT, LEFT)
        wait_until("the window maximized on the large monitor", lambda: fits(gnome, app, (0, 0)), 30,
                   detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
        press(gnome, app, SUPER, DOWN)
        click_ajustes(gnome, app, (0, 0), tmp_path, "restored", maximized=False)
        assert app.run("return [innerWidth, innerHeight]") == [1200, 820], app.log_text()
        assert fits(gnome, app, (0, 0), maximized=False), f"{layout(gnome, app)}\n{app.log_text()}"
    finally:
        apps.close()
