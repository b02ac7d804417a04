# SPDX-License-Identifier: MIT
# The page's web process ending under the window (as a fault of the system's
# renderer once ended it): killed during a real separation (the development
# engine's worker on tiny test weights, offline), the page is loaded again
# and follows the running job; killed again soon after, it is not loaded
# again on its own but a message says so, whose "Recargar" loads it again
# and whose "Salir" quits through the usual exit.
import json
import os
import signal
import time
from pathlib import Path

from conftest import engine_env, make_song, signed_in_home, start_job, wait_for, wait_for_log, worker_of, xdotool
from processes import alive, children_of, cmdline, group_members
from waiting import wait_until

# The tiny model separates about 40 s of audio a second on an idle machine
# (a 30 s song in under a second, after about a second and a half of
# loading), and far slower beside a busy page: a 10-minute song with four
# shifts keeps the separate stage going well past the test's steps, some 6 s
# on an idle machine. A WAV, which FFmpeg writes at once (an MP3 of that
# length takes seconds).
SONG_SECONDS = 10 * 60
SHIFTS = 4

# The job as the processing screen shows it: its song and its progress bar.
SHOWN_JOB = """
const bar = document.querySelector('[role=progressbar][aria-label="Progreso total"]');
const title = document.querySelector('.job-title');
return bar && title ? { song: title.textContent, pct: Number(bar.getAttribute('aria-valuenow')) } : null;"""


def web_processes(app):
    """The app's WebKitWebProcess children that are alive."""
    return [pid for pid in children_of(app.pid) if any(b"WebKitWebProcess" in a for a in cmdline(pid)) and alive(pid)]


def kill_the_page(app):
    """SIGKILL of the window's web process; its id."""
    [pid] = wait_until("the page's web process", lambda: web_processes(app) or None, 10)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not alive(pid), timeout=5, what="the web process to end")
    return pid


def shown_job(app):
    try:
        return app.run(SHOWN_JOB)
    except (AssertionError, OSError, ValueError):
        return None  # no page yet


def wait_for_the_job_shown(app, song: Path, timeout=15):
    """Waits until the page shows the running job's song and, later, a
    higher percentage (it follows the events); when it first showed the job.
    A busy machine can hold the model back for many seconds (over 30 with
    every core taken several times over)."""
    first = wait_until("the page to show the job",
                       lambda: (s := shown_job(app)) and s["song"] == song.name and s["pct"] > 0 and s,
                       timeout, detail=app.log_text)
    shown = time.monotonic()
    wait_until("the page to follow the job's progress",
               lambda: (s := shown_job(app)) and s["pct"] > first["pct"] and s, 120)
    return shown


def message_windows(app, before):
    """The app's visible windows that were not there before: the message."""
    return [w for w in xdotool("search", "--onlyvisible", "--pid", str(app.pid), "--name", "TRAKO KOVI DJ")
            if w not in before]


def answer_the_message(app, before, keys):
    [message] = wait_until("the message", lambda: message_windows(app, before) or None, 10, detail=app.log_text)
    xdotool("windowactivate", "--sync", message)
    xdotool("key", "--clearmodifiers", keys)


def test_a_killed_page_comes_back_with_the_running_job_and_a_second_kill_asks(start_app, tiny_models, tmp_path):
    home = signed_in_home(tmp_path / "home")
    # The service's calls of a signed-in page are refused at once, on this machine.
    app = start_app(extra_env={**engine_env(tiny_models, home), "TRAKO_API_BASE": "http://127.0.0.1:9"}, home=home)
    song = make_song(tmp_path / "music" / "Larga.wav", seconds=SONG_SECONDS)
    folder = start_job(app, song, "separate", shifts=SHIFTS)
    worker = worker_of(app)
    windows = xdotool("search", "--onlyvisible", "--pid", str(app.pid), "--name", "TRAKO KOVI DJ")

    # First end: the page is loaded again within a few seconds and follows the job.
    started = time.monotonic()
    first = kill_the_page(app)
    wait_for_log(app, "page: its web process crashed; loading the page again")
    assert wait_for_the_job_shown(app, song) - started < 15
    assert first not in web_processes(app)

    # Second end soon after: no new page on its own, but the message.
    kill_the_page(app)
    wait_for_log(app, "page: its web process crashed again within 60 s; asking the user")
    time.sleep(3)
    assert web_processes(app) == [], "the page was loaded again on its own"
    assert shown_job(app) is None

    # "Recargar" loads it again, and the job is still there.
    answer_the_message(app, windows, "alt+r")
    wait_for_the_job_shown(app, song)
    assert alive(worker), "the separation outlasts the test's steps"

    # Another end within the minute asks again; "Salir" quits as usual.
    kill_the_page(app)
    answer_the_message(app, windows, "alt+s")
    assert app.process.wait(timeout=20) == 0, app.log_text()
    wait_for(lambda: group_members(worker) == [], timeout=10, what="the worker and its children to end")
    assert not folder.exists(), sorted(p.name for p in folder.iterdir())
    assert not (app.data_dir / "mcp-bridge.json").exists()
