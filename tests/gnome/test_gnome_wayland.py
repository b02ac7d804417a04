# SPDX-License-Identifier: MIT
# The window where Debian 12's default session puts it: GNOME Shell 43 as
# the Wayland compositor, the app a native Wayland client that draws its own
# title bar and is told no work area by GTK. On a 1024 × 600 screen, on a
# 1920 × 1200 panel at scale 2 (960 × 600 logical pixels) and when moved
# from a large monitor to a 1024 × 600 one (also once that one was unplugged
# and plugged again), maximized or restored, the frame GNOME Shell reports
# lies inside the monitor's work area, and a click of the compositor's own
# pointer on the rail's "Ajustes" opens the whole settings dialog. GNOME
# Shell runs headless on two virtual monitors, laid out for each case
# through Mutter's DisplayConfig; the pointer is a virtual input device of
# GNOME Shell's seat, as a remote desktop's is.
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from gnome_session import GnomeSession, missing  # noqa: E402
from real_separation import EXE  # noqa: E402
from waiting import wait_until  # noqa: E402
from window_app import wait_for_log  # noqa: E402

from conftest import starting_apps  # noqa: E402

LARGE, SMALL = "Meta-0", "Meta-1"
MONITORS = [(1920, 1200), (1024, 600)]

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


@pytest.fixture(scope="module")
def wayland_gnome(tmp_path_factory):
    lacking = missing(wayland=True)
    if lacking:
        pytest.skip(f"GNOME Shell cannot start here: {', '.join(lacking)} missing")
    if not EXE:
        pytest.skip("TRAKO_KOVI_EXE names no program")
    session = GnomeSession(tmp_path_factory.mktemp("gnome-wayland"), EXE, monitors=MONITORS)
    yield session
    session.stop()
    assert session.leftovers() == [], "processes of the desktop outlived it"


@pytest.fixture
def start_app_on_wayland(wayland_gnome, tmp_path):
    """Starts trako-kovi-test on the desktop (signed in) with no banner over
    it; stops what it started."""
    wayland_gnome.eval("Main.messageTray.getSources().forEach((source) => source.destroy()); true")
    yield from starting_apps(wayland_gnome, tmp_path)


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
    """The layout once the window is (maximized) on `monitor`'s (x, y), its
    frame inside that monitor's work area; else None."""
    now = layout(gnome, app)
    if now is None or now["monitor"][:2] != list(monitor) or now["maximized"] != maximized:
        return None
    return now if inside(now["frame"], now["area"]) and inside([*now["ajustes"], 1, 1], now["area"]) else None


def point_at(gnome, x, y):
    gnome.eval(POINTER % (MOVE % (x, y)))
    wait_until(f"the pointer at {x}, {y}", lambda: gnome.eval("global.get_pointer().slice(0, 2)") == [x, y], 15)


def click_ajustes(gnome, app, monitor, tmp_path, name, maximized=True):
    """Waits for the (maximized) window to fit the work area of the monitor
    at (x, y), then clicks "Ajustes" with the compositor's pointer: the
    settings open."""
    now = wait_until(f"the window {'maximized ' if maximized else ''}inside the work area of the monitor at {monitor}",
                     lambda: fits(gnome, app, monitor, maximized), 60,
                     detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
    gnome.screenshot(tmp_path / f"{name}.png")
    point_at(gnome, *now["ajustes"])
    gnome.eval(POINTER % CLICK)
    dialog = wait_until("the settings dialog", lambda: app.run(SETTINGS), 15,
                        detail=lambda: f"{layout(gnome, app)}\n{app.text()[:1000]}")
    # The whole dialog on the page, and so on the screen.
    assert 0 <= dialog["top"] and dialog["bottom"] <= dialog["height"], dialog
    gnome.screenshot(tmp_path / f"{name}-settings.png")
    app.run("document.querySelector('dialog.settings-dialog[open]').close(); return true")


def meta_window(app):
    return ("global.get_window_actors().map((actor) => actor.meta_window)"
            ".find((w) => w.get_pid() === %d && w.get_title() === 'TRAKO KOVI DJ')" % app.pid)


# Restored (as Super+Down does), the window fits: at its smallest size
# (980 pixels wide, the work area's height) where that is less than the
# work area, else maximized again.
@pytest.mark.parametrize("monitors, restored", [
    ([(SMALL, 0, 0, 1.0)], True),
    ([(LARGE, 0, 0, 2.0)], False),
], ids=["1024x600", "1920x1200 at scale 2"])
def test_on_a_small_screen_the_window_fits_the_work_area_and_ajustes_takes_a_click(
        wayland_gnome, start_app_on_wayland, monitors, restored, tmp_path):
    gnome = wayland_gnome
    gnome.configure_monitors(monitors)
    app = start_app_on_wayland()
    click_ajustes(gnome, app, (0, 0), tmp_path, "maximized")
    gnome.eval(f"{meta_window(app)}.unmaximize(imports.gi.Meta.MaximizeFlags.BOTH); true")
    if not restored:
        wait_for_log(app, "window: does not fit", 30)
    wait_until("the restored window inside the work area", lambda: fits(gnome, app, (0, 0), maximized=not restored),
               30, detail=lambda: f"{layout(gnome, app)}\n{app.log_text()}")
    gnome.screenshot(tmp_path / "restored.png")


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
