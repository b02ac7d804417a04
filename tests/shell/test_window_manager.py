# SPDX-License-Identifier: MIT
# The suites' window manager on a display of its own: an openbox that ends
# at its start is started once more, and a second end fails with what each
# one said and what the display answers.
import os
import stat
import subprocess

import pytest

from conftest import start_xvfb, stop_xvfb
from own_display import start_window_manager, stop_window_manager, wm_named_on_root

OPENBOX = "/usr/bin/openbox"


@pytest.fixture
def openbox_that_fails(tmp_path, monkeypatch):
    """A display of its own, and an openbox first on PATH that ends with 1
    and no word for its first `times` starts, then is the real one."""
    server, display = start_xvfb()
    monkeypatch.setenv("DISPLAY", display)

    def make(times):
        fake = tmp_path / "bin" / "openbox"
        fake.parent.mkdir()
        fake.write_text("#!/bin/sh\n"
                        f'n=$(cat "{tmp_path}/starts" 2>/dev/null || echo 0); echo $((n + 1)) >"{tmp_path}/starts"\n'
                        f'[ "$n" -ge {times} ] || exit 1\n'
                        f'exec {OPENBOX} "$@"\n')
        fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
        monkeypatch.setenv("PATH", f"{fake.parent}:{os.environ['PATH']}")
        return lambda: int((tmp_path / "starts").read_text())
    yield make
    stop_xvfb(server)


def test_an_openbox_that_ends_at_its_start_is_started_once_more(openbox_that_fails):
    starts = openbox_that_fails(1)
    wm = start_window_manager()
    try:
        assert starts() == 2
        assert wm.poll() is None and wm_named_on_root()
        assert "--debug" in subprocess.run(["ps", "-o", "args=", "-p", str(wm.pid)], capture_output=True,
                                           text=True).stdout
    finally:
        stop_window_manager(wm)


def test_a_second_end_names_what_each_start_said_and_the_display(openbox_that_fails):
    starts = openbox_that_fails(2)
    with pytest.raises(AssertionError) as failed:
        start_window_manager()
    assert starts() == 2
    lines = str(failed.value).splitlines()
    assert lines[:3] == ["the window manager did not start, twice:", "openbox ended with 1: (it printed nothing)",
                         "openbox --debug ended with 1: (it printed nothing)"]
    assert lines[3].startswith(f"the display {os.environ['DISPLAY']} answers: _NET_SUPPORTING_WM_CHECK:")
