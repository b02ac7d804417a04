# SPDX-License-Identifier: MIT
# A data folder the app cannot write, in the real window: a small tmpfs over
# it (a mount namespace of the test's own, tests/pyhelpers/small_disk.py),
# filled once the account file is in it, or mounted read-only. The start
# says so in the window, naming the folder and what to do, also when it was
# asked for minimized, as an assistant's process asks; and the assistants'
# calls, through real `trako-kovi --mcp` processes, are answered at once with
# the same cause and start nothing that would stay behind. A data folder
# removed while the app runs is made again, with its bridge file, so that
# assistants reach the app; where it cannot be made again, the window and the
# assistants say why.
import fcntl
import json
import os
import shutil
import stat
import subprocess
import sys
import time

import pytest

from conftest import EXE, HERE, signed_in_home, windows_of
from small_disk import SmallDisk
from test_instance import apps_on
from waiting import wait_until
from window_app import SHELL

MCP_CALLS = HERE.parent / "mcp" / "mcp_calls.py"
# Every call is answered within this, whatever the folder.
ANSWER_WITHIN = 10.0


def sentence(case, data_dir):
    if case == "full":
        return f"No queda espacio en el disco de la carpeta «{data_dir}». Libera espacio e inténtalo de nuevo."
    return f"No se puede escribir en la carpeta «{data_dir}»: su disco es de solo lectura."


@pytest.fixture(params=["full", "read-only"])
def unwritable(request, tmp_path):
    """(case, home, disk): a signed-in home whose data folder is a tmpfs of
    2 MB (private to the user, as the app leaves it), full or read-only once
    the account file is in it."""
    home = signed_in_home(tmp_path / "home")
    data_dir = home / ".local" / "share" / "com.kovidj.trakokovi"
    account = (data_dir / "account.json").read_bytes()
    disk = SmallDisk(data_dir, 2 << 20)
    try:
        disk.view().chmod(0o700)
        disk.view(data_dir / "account.json").write_bytes(account)
        if request.param == "full":
            disk.fill(0)
        else:
            disk.read_only()
        yield request.param, home, disk
    finally:
        disk.stop()


@pytest.mark.parametrize("args", [[], ["--minimized"]], ids=["opened", "minimized"])
def test_the_window_says_which_folder_cannot_be_written_and_what_to_do(unwritable, args, start_app, tmp_path):
    case, home, disk = unwritable
    app = start_app(args, home=home, wrap=disk.wrap())
    data_dir = app.data_dir
    said = sentence(case, data_dir)
    if case == "full":
        expected = (f"{said} Hasta entonces, la app no recordará tu sesión ni tus ajustes, y los asistentes de IA no "
                    "podrán usarla. Después, vuelve a abrir TRAKO KOVI DJ.")
    else:
        expected = (f"{said} Haz que se pueda escribir en ella. Hasta entonces, la app no recordará tu sesión ni tus "
                    "ajustes, y los asistentes de IA no podrán usarla. Después, vuelve a abrir TRAKO KOVI DJ.")
    shown = wait_until("the warning", lambda: (w := app.invoke("test_message_windows", {})["ok"]) and w, 30,
                       detail=app.log_text)
    assert shown == [{"title": "TRAKO KOVI DJ", "text": "TRAKO KOVI DJ no puede guardar nada en su carpeta de datos",
                      "detail": expected, "overWindow": True}]
    # The main window shows under it, also when asked for minimized.
    windows = wait_until("the window and the warning", lambda: len(w := windows_of(app.pid, visible=True)) == 2 and w,
                         30, detail=app.log_text)
    time.sleep(0.5)  # drawn
    subprocess.run(["import", "-window", "root", str(tmp_path / f"data-folder-{case}-{'-'.join(args) or 'opened'}.png")],
                   check=True)
    assert "mcp bridge: bridge file: " in app.log_text()
    # The page runs on all the same.
    assert app.run(f"return typeof {SHELL}.invoke") == "function"


def test_assistants_are_told_the_cause_at_once_and_nothing_stays_behind(unwritable):
    case, home, disk = unwritable
    data_dir = home / ".local" / "share" / "com.kovidj.trakokovi"
    expected = f"TRAKO KOVI DJ no puede atender a los asistentes de IA. {sentence(case, data_dir)}"
    if case != "full":
        expected += " Haz que se pueda escribir en ella y vuelve a intentarlo."
    # The desktop's display and bus, as an assistant on it has them: a copy
    # of the app started there would come up.
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           **{k: os.environ[k] for k in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS") if k in os.environ}}
    # Three assistants at once, twice.
    for _ in range(2):
        began = time.monotonic()
        r = subprocess.run([*disk.wrap(), sys.executable, str(MCP_CALLS), EXE, "3"], env=env,
                           capture_output=True, text=True, timeout=300)
        took = time.monotonic() - began
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
        assert out["answers"] == [{"isError": True, "text": expected}] * 3, out
        assert took < ANSWER_WITHIN, (took, out["stderr"])
        assert out["left_behind"] == 0, out["stderr"]
    assert apps_on(home) == []
    assert disk.listing() == ["account.json"], "nothing of the attempts stays in the folder"



def assistants_env(home):
    """The desktop's display and bus, as an assistant on it has them: a copy
    of the app started there would come up, or hand its start over."""
    return {"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
            **{k: os.environ[k] for k in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS") if k in os.environ}}


def three_assistants(home, wrap=()):
    """Three `trako-kovi --mcp` calling list_modes at once: their output and how long they took."""
    began = time.monotonic()
    r = subprocess.run([*wrap, sys.executable, str(MCP_CALLS), EXE, "3"], env=assistants_env(home),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), time.monotonic() - began


def assert_answered(out, took, started=0):
    """All three answered in time; `started` copies of the app were started
    (each ended by the time the calls had: the count of mcp_calls.py)."""
    assert [a["isError"] for a in out["answers"]] == [False] * 3, json.dumps(out, indent=1, ensure_ascii=False)
    assert all(json.loads(a["text"])["modes"] for a in out["answers"])
    assert took < ANSWER_WITHIN, (took, out["stderr"])
    assert out["left_behind"] == started, out["stderr"]


def lock_is_held(folder):
    with open(folder / "instance.lock", "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


@pytest.mark.parametrize("removed", ["folder", "contents"])
def test_a_data_folder_removed_while_the_app_runs_is_made_again_and_assistants_reach_the_app(removed, start_app,
                                                                                            tmp_path):
    home = signed_in_home(tmp_path / "home")
    # A folder where the app saved jobs before.
    sets = tmp_path / "Sets"
    sets.mkdir()
    (home / ".local" / "share" / "com.kovidj.trakokovi" / "job-roots.json").write_text(json.dumps([str(sets)]))
    app = start_app([], home=home)
    data_dir = app.data_dir
    bridge = data_dir / "mcp-bridge.json"
    written = wait_until("the bridge file", lambda: bridge.exists() and json.loads(bridge.read_text()), 30,
                         detail=app.log_text)
    account = json.loads((data_dir / "account.json").read_text())
    pictures = sorted(p.name for p in (data_dir / "tray-icons").iterdir())
    if removed == "folder":
        # By hand, or by a clean-up tool: the whole folder. The app makes it
        # again by itself, the folder's lock and the tray's pictures with it,
        # and what it holds in memory: the account and the saved folders.
        shutil.rmtree(data_dir)
        began = time.monotonic()
        wait_until("the bridge file again", bridge.exists, 30, detail=app.log_text)
        roots = data_dir / "job-roots.json"
        wait_until("the account and the saved folders again", lambda: (data_dir / "account.json").exists()
                   and roots.exists(), 30, detail=app.log_text)
        assert time.monotonic() - began < 10
        again = json.loads((data_dir / "account.json").read_text())
        assert (again["email"], again["dj_name"], again["device_fingerprint"]) == (
            account["email"], account["dj_name"], account["device_fingerprint"])
        assert [r for r in json.loads(roots.read_text()) if isinstance(r, str)] == [str(sets)]
        assert app.invoke("account_state", {})["ok"]["signedIn"] is True
    else:
        # Everything in it: the assistants' processes find no file and start
        # the app, and the running one writes it again before that start
        # ends.
        for entry in data_dir.iterdir():
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    out, took = three_assistants(home)
    # Emptied, the folder held no lock: one of them started the app once, and
    # that start handed itself over to this run and ended.
    assert_answered(out, took, started=0 if removed == "folder" else 1)
    assert lock_is_held(data_dir)
    assert sorted(p.name for p in (data_dir / "tray-icons").iterdir()) == pictures
    # This run's file, as it was, private in a private folder; one app.
    assert json.loads(bridge.read_text()) == written
    assert stat.S_IMODE(data_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE(bridge.stat().st_mode) == 0o600
    assert apps_on(home) == [app.pid]
    # Emptied, the folder is made whole by the start the assistants made,
    # with the account too. Said once in the window.
    assert json.loads((data_dir / "account.json").read_text())["email"] == account["email"]
    notice = {"title": "TRAKO KOVI DJ", "text": "Se ha vuelto a crear la carpeta de datos",
              "detail": f"La carpeta «{data_dir}» se borró mientras TRAKO KOVI DJ estaba abierta. Se ha vuelto a "
                        "crear con lo que la app tenía en memoria: tu cuenta, tus ajustes y las carpetas donde "
                        "guardaste sesiones.", "overWindow": True}
    assert wait_until("the notice", lambda: (w := app.invoke("test_message_windows", {})["ok"]) and w, 30) == [notice]
    subprocess.run(["import", "-window", "root", str(tmp_path / f"data-folder-made-again-{removed}.png")], check=True)
    if removed == "folder":
        # Removed a second time: made again, and not said again.
        shutil.rmtree(data_dir)
        wait_until("the account again", lambda: (data_dir / "account.json").exists() and bridge.exists(), 30,
                   detail=app.log_text)
        assert app.invoke("test_message_windows", {})["ok"] == [notice]


def test_a_data_folder_gone_that_cannot_be_made_again_is_said_in_the_window_and_to_assistants(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    share = home / ".local" / "share"
    data_dir = share / "com.kovidj.trakokovi"
    account = (data_dir / "account.json").read_bytes()
    # The folder that holds the data folder on a small disk of its own.
    disk = SmallDisk(share, 2 << 20)
    try:
        disk.view(data_dir).mkdir(mode=0o700)
        disk.view(data_dir / "account.json").write_bytes(account)
        app = start_app([], home=home, wrap=disk.wrap())
        bridge = disk.view(data_dir / "mcp-bridge.json")
        written = wait_until("the bridge file", lambda: bridge.exists() and json.loads(bridge.read_text()), 30,
                             detail=app.log_text)
        # The data folder gone and its disk read-only, in one step.
        disk.cover()
        said = sentence("read-only", data_dir)
        expected = (f"{said} Haz que se pueda escribir en ella. Hasta entonces, la app no recordará tu sesión ni tus "
                    "ajustes, y los asistentes de IA no podrán usarla. Después, vuelve a abrir TRAKO KOVI DJ.")
        shown = wait_until("the warning", lambda: (w := app.invoke("test_message_windows", {})["ok"]) and w, 30,
                           detail=app.log_text)
        assert shown == [{"title": "TRAKO KOVI DJ",
                          "text": "TRAKO KOVI DJ no puede guardar nada en su carpeta de datos",
                          "detail": expected, "overWindow": True}]
        subprocess.run(["import", "-window", "root", str(tmp_path / "data-folder-gone-read-only.png")], check=True)
        assert "mcp bridge: data folder: " in app.log_text()
        out, took = three_assistants(home, disk.wrap())
        assert out["answers"] == [{"isError": True, "text": f"TRAKO KOVI DJ no puede atender a los asistentes de IA. "
                                   f"{said} Haz que se pueda escribir en ella y vuelve a intentarlo."}] * 3, out
        assert took < ANSWER_WITHIN, (took, out["stderr"])
        assert out["left_behind"] == 0, out["stderr"]
        # Writable again: the app makes its folder again by itself, and the
        # assistants reach it.
        disk.uncover()
        shutil.rmtree(disk.view(data_dir))
        wait_until("the bridge file again", lambda: bridge.exists() and json.loads(bridge.read_text()) == written, 30,
                   detail=app.log_text)
        out, took = three_assistants(home, disk.wrap())
        assert_answered(out, took)
        assert apps_on(home) == [app.pid]
    finally:
        disk.stop()
