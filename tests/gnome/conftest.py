# SPDX-License-Identifier: MIT
# The real window on GNOME, Debian's default desktop: GNOME Shell 43 as the
# window manager on an X server of its own at a small screen's size
# (1280 × 720, its top bar taking 32 pixels), on a session bus and a
# stand-in system bus of its own, with Debian's tray extension enabled and
# gsd-xsettings handing the desktop's text size to the window. The suite
# starts all of it once and ends it (with whatever it started) at its end.
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from gnome_session import GnomeSession, missing  # noqa: E402
from real_separation import EXE  # noqa: E402
from waiting import wait_until  # noqa: E402
from window_app import WindowApp, signed_in_home  # noqa: E402

SCREEN = (1280, 720)


@pytest.fixture(scope="session")
def gnome(tmp_path_factory):
    lacking = missing()
    if lacking:
        pytest.skip(f"GNOME Shell cannot start here: {', '.join(lacking)} missing")
    if not EXE:
        pytest.skip("TRAKO_KOVI_EXE names no program")
    session = GnomeSession(tmp_path_factory.mktemp("gnome"), EXE, *SCREEN)
    session.start_xsettings()
    yield session
    session.stop()
    assert session.leftovers() == [], "processes of the desktop outlived it"


@pytest.fixture
def desktop(gnome):
    """The desktop as each test finds it: no notifications, the usual text size."""
    gnome.eval("Main.messageTray.getSources().forEach((source) => source.destroy()); true")
    gnome.gsettings("org.gnome.desktop.interface", "text-scaling-factor", "1.0")
    yield gnome
    gnome.gsettings("org.gnome.desktop.interface", "text-scaling-factor", "1.0")


def starting_apps(session, tmp_path):
    """A generator for fixtures: yields a function that starts trako-kovi-test
    on `session` (signed in), then stops every app it started."""
    apps = []

    def start(args=()):
        home = signed_in_home(tmp_path / f"home{len(apps)}")
        app = WindowApp(EXE, home, args, extra_env=session.client_env(),
                        unset=("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"))
        apps.append(app)
        app.connect(timeout=60)
        return app

    yield start
    for app in apps:
        app.stop()


@pytest.fixture
def start_app(desktop, tmp_path):
    """Starts trako-kovi-test on the desktop (signed in); stops what it started."""
    yield from starting_apps(desktop, tmp_path)


def xdotool(gnome, *args) -> list[str]:
    """What xdotool prints on the desktop's display, split into words."""
    return subprocess.run(["xdotool", *args], env=gnome.env, capture_output=True, text=True, timeout=30).stdout.split()


def app_windows(gnome, app, visible=True) -> list[str]:
    return xdotool(gnome, "search", *(["--onlyvisible"] if visible else []), "--pid", str(app.pid), "--name",
                   "TRAKO KOVI DJ")


def shown_window(gnome, app, timeout=60) -> str:
    return wait_until("the window on the screen", lambda: (found := app_windows(gnome, app)) and found[0], timeout,
                      detail=app.log_text)


def window_geometry(gnome, app):
    """(x, y, width, height) of the app's window's content on the screen, as
    GNOME Shell places it; None while it has none."""
    return gnome.eval("""(() => {
        const window = global.get_window_actors().map((actor) => actor.meta_window)
            .find((w) => w.get_pid() === %d && w.get_title() === 'TRAKO KOVI DJ');
        if (!window) return null;
        const r = window.frame_rect_to_client_rect(window.get_frame_rect());
        return [r.x, r.y, r.width, r.height];
    })()""" % app.pid)


def work_area(gnome):
    """(x, y, width, height) of the screen less the top bar."""
    area = gnome.eval("const a = Main.layoutManager.getWorkAreaForMonitor(0); [a.x, a.y, a.width, a.height]")
    return tuple(area)
