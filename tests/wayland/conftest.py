# SPDX-License-Identifier: MIT
# The real window on Wayland: each app on a headless weston of its own, with
# GDK's Wayland backend and no X display, on a private session bus (the
# ctest entry runs pytest inside dbus-run-session). The window is the test
# build's, whose page the suite drives through the test hooks; a real
# separation runs the development engine's worker on tiny test weights,
# offline.
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from own_display import own_compositor  # noqa: E402,F401 (a fixture)
from real_separation import EXE, end_left_workers, tiny_models  # noqa: E402,F401 (fixtures)
from window_app import WindowApp  # noqa: E402


@pytest.fixture
def start_app(own_compositor):
    """Starts trako-kovi-test on the test's compositor; stops what it started."""
    apps = []

    def start(home: Path, extra_env=None, connect=True):
        home.mkdir(parents=True, exist_ok=True)
        # The folders of the XDG defaults are the home's own (its desktop
        # entries among them).
        app = WindowApp(EXE, home, extra_env={**own_compositor.env, **(extra_env or {})},
                        unset=("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"))
        apps.append(app)
        if connect:
            app.connect()
        return app

    yield start
    for app in apps:
        app.stop()
