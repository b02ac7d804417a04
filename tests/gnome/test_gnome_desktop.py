# SPDX-License-Identifier: MIT
# The app on GNOME as a DJ meets it: the tray extension shows the icon, so a
# close (through GNOME Shell) only hides the window and the close
# notice comes up in GNOME's banner, whose click brings the window back; on
# a 1280 × 720 screen whose top bar and title bar leave less than the
# window's usual minimum, the maximized window fits the work area and the
# rail's "Ajustes" at its bottom takes a real click, also with the text
# larger (GNOME's text scaling factor, which the web view applies by zooming
# the page).
import pytest

from conftest import app_windows, shown_window, window_geometry, work_area, xdotool
from waiting import wait_until
from window_app import wait_for_log

NOTICE_TITLE = "TRAKO sigue abierto aquí abajo."
ITEM_PATH = "/org/ayatana/NotificationItem/trako"

# The banner GNOME Shell shows now, as {x, y, width, height} on the screen,
# while it is the close notice's and fully shown.
NOTICE_BANNER = """(() => {
    const tray = Main.messageTray;
    const shown = imports.ui.messageTray.State.SHOWN;
    if (!tray._banner || tray._notificationState !== shown || tray._notification?.title !== %r)
        return null;
    const [x, y] = tray._banner.get_transformed_position();
    const [width, height] = tray._banner.get_transformed_size();
    return { x, y, width, height };
})()""" % NOTICE_TITLE


# What GNOME Shell holds of notifications, for a failure's report.
NOTIFICATIONS = """(() => {
    const tray = Main.messageTray;
    return {
        sources: tray.getSources().map((source) => [source.title, source.notifications.map((n) => n.title)]),
        queue: tray._notificationQueue.map((n) => n.title),
        shown: tray._notification?.title ?? null,
        state: tray._notificationState,
    };
})()"""


def watcher_items(gnome):
    reply = gnome.gdbus("call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                        "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
    return reply or ""


def close_through_gnome(gnome, app):
    """GNOME Shell closes the focused window, as on Alt+F4 or its title bar's
    button (the keys themselves reach it unreliably from a test's XTEST
    device on a new desktop)."""
    focused = "global.display.focus_window?.get_pid() === %d" % app.pid
    wait_until("the window to take the focus", lambda: gnome.eval(focused), 30)
    gnome.eval("global.display.focus_window.delete(global.get_current_time()); true")


def test_the_tray_extension_keeps_the_app_and_the_close_notice_brings_the_window_back(start_app, desktop, tmp_path):
    app = start_app()
    shown_window(desktop, app)
    # The extension lists the icon as "<bus name>@<path>", and the app sees it there.
    wait_until("the icon among the extension's items", lambda: f"@{ITEM_PATH}'" in watcher_items(desktop), 30,
               detail=lambda: watcher_items(desktop))
    wait_for_log(app, "tray host: the icon shows", 30)

    # GNOME shows the notice in a banner for a few seconds: looked for from
    # before the close.
    banner_shown = desktop.watch(NOTICE_BANNER, 60)
    close_through_gnome(desktop, app)
    wait_until("the window to hide", lambda: app_windows(desktop, app) == [], 30, detail=app.log_text)
    assert app.process.poll() is None, "the app keeps running in the tray:\n" + app.log_text()
    wait_until("the close notice remembered", lambda: (app.data_dir / "tray.json").exists(), 15)

    # A click on the banner activates the app. The pointer on it keeps it up.
    try:
        banner = banner_shown()
    except AssertionError as e:
        raise AssertionError(f"{e}\n{desktop.eval(NOTIFICATIONS)}\n{app.log_text()}") from None
    x, y = banner["x"] + banner["width"] // 2, banner["y"] + banner["height"] // 2
    xdotool(desktop, "mousemove", "--sync", str(x), str(y))
    desktop.screenshot(tmp_path / "notice.png")
    xdotool(desktop, "click", "1")
    shown_window(desktop, app, 30)
    wait_for_log(app, "activated by the desktop", 10)
    assert app.run("return document.readyState") == "complete", "the page lived on while hidden"


def layout(app, desktop):
    """The window's content and the work area on the screen, the page's zoom
    (window pixels per CSS pixel) and where the rail's "Ajustes" button's
    middle lies on the screen; None while the page has no rail yet."""
    box = app.run("""
        const button = [...document.querySelectorAll('nav.rail button')].find((b) => b.textContent.trim() === 'Ajustes');
        if (!button) return null;
        const r = button.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, width: innerWidth };""")
    if box is None:
        return None
    window = window_geometry(desktop, app)
    zoom = window[2] / box["width"]
    return {"window": window, "area": work_area(desktop), "zoom": zoom,
            "ajustes": (round(window[0] + box["x"] * zoom), round(window[1] + box["y"] * zoom))}


def inside(point, area):
    return area[0] <= point[0] < area[0] + area[2] and area[1] <= point[1] < area[1] + area[3]


@pytest.mark.parametrize("text_size", [1.0, 1.25, 2.0], ids=["usual text", "larger text", "largest text"])
def test_on_a_small_screen_the_window_fits_and_every_rail_button_takes_a_click(start_app, desktop, text_size,
                                                                              tmp_path):
    desktop.gsettings("org.gnome.desktop.interface", "text-scaling-factor", str(text_size))
    app = start_app()
    shown_window(desktop, app)

    # Maximized into the work area (which GNOME's top bar, growing with the
    # text, leaves), title bar included; the web view zooms the page by the
    # desktop's text size; "Ajustes" on the screen.
    def settled():
        now = layout(app, desktop)
        if now is None:
            return None
        window, area = now["window"], now["area"]
        fits = area[1] < window[1] and window[1] + window[3] <= area[1] + area[3]
        return now if fits and abs(now["zoom"] - text_size) < 0.02 and inside(now["ajustes"], area) else None
    wait_until("the window in the work area, its page zoomed, «Ajustes» on the screen", settled, 30,
               detail=lambda: f"{layout(app, desktop)}\n{app.log_text()}")
    desktop.screenshot(tmp_path / "window.png")

    x, y = layout(app, desktop)["ajustes"]
    xdotool(desktop, "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_until("the settings dialog", lambda: app.run("return !!document.querySelector('dialog.settings-dialog[open]')"),
               15, detail=lambda: app.text()[:1000])
