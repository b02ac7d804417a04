# SPDX-License-Identifier: MIT
# Closing the window on a desktop with no tray host (no watcher on the
# session bus): with nothing running the app quits at once; while a real
# separation runs (the development engine on tiny test weights) a question
# names it first: "Seguir", the default, keeps the window and the job runs
# to its end; "Salir" quits as the other ways out do. The page's queue counts
# as running work too: the close asks the page for its waiting songs.
import json
import subprocess
import time

from conftest import (close_through_the_window_manager, engine_env, make_song, start_job, wait_for, wait_for_log,
                      windows_of, worker_of)
from processes import alive
from waiting import wait_until
from window_app import xdotool

NO_HOST = "tray host: none"
ASKED = "close: work runs; asking before quitting"
# The app's grace at exit before it kills the worker's process group.
EXIT_GRACE = 2.0


def main_window(app):
    windows = wait_until("the window", lambda: windows_of(app.pid, visible=True), 30, detail=app.log_text)
    assert len(windows) == 1, windows
    return windows[0]


def the_question(app, main):
    """The question's window, once it shows over the main one."""
    return wait_until("the question", lambda: [w for w in windows_of(app.pid, visible=True) if w != main], 15,
                      detail=app.log_text)[0]


def answer(question, key):
    xdotool("windowactivate", "--sync", question)
    xdotool("key", "--clearmodifiers", key)


def screenshot(window, path):
    time.sleep(0.5)  # drawn
    subprocess.run(["import", "-window", window, str(path)], check=True)


def finished(app):
    return any(p["stage"] == "finished" for p in app.run("return globalThis.__progress"))


def test_seguir_keeps_the_separation_to_its_end_and_a_close_then_quits_at_once(start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    app = start_app(home=home, extra_env=engine_env(tiny_models, home))
    wait_for_log(app, NO_HOST)
    main = main_window(app)
    # Four shifts: the separation outlasts the question's steps on a fast machine.
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate", shifts=4)
    worker = worker_of(app)

    close_through_the_window_manager(main)
    question = the_question(app, main)
    screenshot(question, tmp_path / "close-question.png")
    assert app.process.poll() is None and alive(worker), "nothing stops while the question waits"

    answer(question, "Return")
    wait_for(lambda: windows_of(app.pid, visible=True) == [main], what="the question to go and the window to stay")
    wait_until("the separation's end", lambda: finished(app), 300)
    assert (folder / "manifest.json").is_file()
    assert app.process.poll() is None

    # Nothing runs now: the close quits at once, without a question.
    close_through_the_window_manager(main)
    assert app.process.wait(timeout=10) == 0, app.log_text()
    assert app.log_text().count(ASKED) == 1
    assert (folder / "manifest.json").is_file(), "the finished job stays"


def test_salir_quits_cleanly_during_a_separation(start_app, tiny_models, tmp_path):
    home = tmp_path / "home"
    app = start_app(home=home, extra_env=engine_env(tiny_models, home))
    wait_for_log(app, NO_HOST)
    main = main_window(app)
    folder = start_job(app, make_song(tmp_path / "music" / "Larga.mp3", seconds=30), "separate")
    worker = worker_of(app)
    bridge = app.data_dir / "mcp-bridge.json"
    assert bridge.exists()

    close_through_the_window_manager(main)
    question = the_question(app, main)
    began = time.monotonic()
    answer(question, "alt+s")
    assert app.process.wait(timeout=15) == 0, app.log_text()
    assert time.monotonic() - began < EXIT_GRACE + 3, "the exit stays prompt"
    assert not alive(worker)
    assert not folder.exists(), "the stopped job's folder goes, as at any exit"
    assert not bridge.exists()
    recent = json.loads((app.data_dir / "account.json").read_text())["recent_jobs"][-1]
    assert recent["error_code"] == "cancelled", recent


def test_the_question_follows_the_work_and_goes_when_it_ends(start_app, tmp_path):
    """A separation as the tray sees it (the test hook's job), then the
    page's queue: the question changes with the work, and once the work has
    ended it goes by itself; the window stays, and the next close quits."""
    app = start_app()
    wait_for_log(app, NO_HOST)
    main = main_window(app)
    assert app.invoke("test_tray_job", {"input": "/música/Larga.mp3", "pct": 40}) == {"ok": None}
    close_through_the_window_manager(main)
    question = the_question(app, main)

    # The queue behind it now holds two songs: the question says so.
    app.run("Object.defineProperty(globalThis, '__TRAKO_KOVI_QUEUE_WAITING__', "
            "{ value: () => 2, configurable: true }); return true;")
    wait_for_log(app, "close: the work changed; the question says so")
    screenshot(question, tmp_path / "close-question-followed.png")
    # The separation ends and the queue empties: nothing is left to stop.
    assert app.invoke("test_tray_job", {"input": "/música/Larga.mp3", "pct": 100, "done": True}) == {"ok": None}
    app.run("Object.defineProperty(globalThis, '__TRAKO_KOVI_QUEUE_WAITING__', "
            "{ value: () => 0, configurable: true }); return true;")
    wait_for(lambda: windows_of(app.pid, visible=True) == [main], what="the question to go and the window to stay")
    wait_for_log(app, "close: the work has ended; the question goes")
    assert app.process.poll() is None

    close_through_the_window_manager(main)
    assert app.process.wait(timeout=10) == 0, app.log_text()
    assert app.log_text().count(ASKED) == 1


def test_a_close_asks_the_page_for_its_waiting_songs(start_app, tmp_path):
    app = start_app()
    wait_for_log(app, NO_HOST)
    main = main_window(app)
    assert app.run("return globalThis.__TRAKO_KOVI_QUEUE_WAITING__()") == 0, "the page's own count: no queue runs"

    # The page's queue between two songs: nothing runs in the app itself.
    app.run("Object.defineProperty(globalThis, '__TRAKO_KOVI_QUEUE_WAITING__', "
            "{ value: () => 2, configurable: true }); return true;")
    close_through_the_window_manager(main)
    question = the_question(app, main)
    screenshot(question, tmp_path / "close-question-queue.png")
    answer(question, "Escape")
    wait_for(lambda: windows_of(app.pid, visible=True) == [main], what="the window to stay")
    assert app.process.poll() is None

    # A page that does not answer in time (busy for 5 s) counts no queue.
    app.run("Object.defineProperty(globalThis, '__TRAKO_KOVI_QUEUE_WAITING__', { value: () => { "
            "const end = Date.now() + 5000; while (Date.now() < end); return 2; }, configurable: true }); return true;")
    began = time.monotonic()
    close_through_the_window_manager(main)
    assert app.process.wait(timeout=10) == 0, app.log_text()
    assert time.monotonic() - began < 4.0, "the close waits for the page a second at most"
    assert app.log_text().count(ASKED) == 1
