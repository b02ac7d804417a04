# SPDX-License-Identifier: MIT
"""GNOME Shell, Debian's default desktop, for the window tests: an X server
of its own (Xvfb) at a small screen's size, a session bus and a stand-in
system bus of its own, its settings in a home of its own (dconf), the tray
extension that Debian ships (gnome-shell-extension-appindicator) enabled,
and `gnome-shell --x11 --replace` as the window manager and desktop; or,
as Debian's default session runs it, GNOME Shell as the Wayland compositor
(`--headless --wayland --no-x11`) on virtual monitors of its own, with no
X server at all. A small extension of the tests lets them ask the shell
through its Eval method (what its looking glass may do); a test that needs
the desktop's text size on X11 starts gsd-xsettings, which hands it to GTK
and the web view."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

from own_display import start_xvfb
from waiting import wait_until

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
EXTENSIONS = HERE.parent / "gnome" / "extensions"
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
TESTS_EXTENSION = "trako-tests@kovidj.com"
DESKTOP_ENTRY = HERE.parents[1] / "packaging" / "com.kovidj.trakokovi.desktop"
XSETTINGS = "/usr/libexec/gsd-xsettings"
MARK = "TRAKO_GNOME_SESSION"
WAYLAND_SOCKET = "wayland-trako"


def missing(wayland=False):
    """What this machine lacks to run the session; empty when nothing."""
    tools = ["gnome-shell", "dbus-daemon", "gsettings", "gdbus"] + ([] if wayland else ["Xvfb", "xdotool"])
    lacking = [tool for tool in tools if not shutil.which(tool)]
    if not Path("/usr/share/gnome-shell/extensions", APPINDICATOR).is_dir():
        lacking.append("gnome-shell-extension-appindicator")
    return lacking


def _start_bus(env, log):
    """A bus daemon of its own and its address. Services it starts on demand
    (dconf's, the accessibility bus) take `env`."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        bus.wait(timeout=10)
        raise AssertionError("a bus daemon did not start")
    return bus, address


class GnomeSession:
    def __init__(self, folder: Path, program: Path, width=1280, height=720, monitors=None):
        """`program`: what the application's desktop entry runs. With
        `monitors`, a list of (width, height), GNOME Shell is the Wayland
        compositor of that many virtual monitors, named Meta-0, Meta-1 …
        in that order; without, the window manager of a width × height X
        server."""
        self.wayland = monitors is not None
        self.folder = folder
        self.program = Path(program).resolve()
        self.home = folder / "home"
        runtime = folder / "run"
        for path in (self.home, runtime):
            path.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        self.log_path = folder / "gnome-shell.log"
        self._log = open(self.log_path, "wb")
        self._processes = []
        self.xsettings = None
        try:
            self._start(width, height, runtime, monitors)
        except BaseException:
            self.stop()
            raise

    def _start(self, width, height, runtime, monitors):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith(("DBUS_", "XDG_", "WAYLAND_", "GDK_", "GTK_")) and name != "DISPLAY"}
        if self.wayland:
            env.update(WAYLAND_DISPLAY=WAYLAND_SOCKET, XDG_SESSION_TYPE="wayland")
        else:
            server, self.display = start_xvfb(width, height, own_session=True)
            self._processes.append(server)
            env.update(DISPLAY=self.display, XDG_SESSION_TYPE="x11")
        env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(runtime),
                   XDG_CONFIG_HOME=str(self.home / ".config"), XDG_DATA_HOME=str(self.home / ".local" / "share"),
                   XDG_CACHE_HOME=str(self.home / ".cache"), XDG_CURRENT_DESKTOP="GNOME",
                   LIBGL_ALWAYS_SOFTWARE="1", **{MARK: str(self.folder)})
        system, system_address = _start_bus(env, self._log)
        self._processes.append(system)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = system_address
        session, session_address = _start_bus(env, self._log)
        self._processes.append(session)
        env["DBUS_SESSION_BUS_ADDRESS"] = session_address
        self.env = env

        # The desktop knows the application by its desktop entry, as an
        # installed one (its program found): without it the shell shows none
        # of its notifications.
        applications = self.home / ".local" / "share" / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        entry = DESKTOP_ENTRY.read_text().replace("Exec=trako-kovi ", f"Exec={self.program} ")
        assert f"Exec={self.program} " in entry
        (applications / DESKTOP_ENTRY.name).write_text(entry)
        extensions = self.home / ".local" / "share" / "gnome-shell" / "extensions"
        shutil.copytree(EXTENSIONS / TESTS_EXTENSION, extensions / TESTS_EXTENSION)
        self.gsettings("org.gnome.shell", "enabled-extensions", repr([APPINDICATOR, TESTS_EXTENSION]))
        self.gsettings("org.gnome.desktop.interface", "enable-animations", "false")

        if self.wayland:
            command = ["gnome-shell", "--headless", "--wayland", "--no-x11", "--sm-disable",
                       f"--wayland-display={WAYLAND_SOCKET}"]
            for monitor_width, monitor_height in monitors:
                command += ["--virtual-monitor", f"{monitor_width}x{monitor_height}"]
        else:
            command = ["gnome-shell", "--x11", "--replace", "--sm-disable"]
        shell = subprocess.Popen(command, env=env, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        self._processes.append(shell)
        self.shell = shell

        def started():
            if shell.poll() is not None:
                raise AssertionError(f"gnome-shell ended with {shell.returncode}:\n{self.log_text()}")
            return self.eval_quietly("!Main.layoutManager._startingUp")
        wait_until("GNOME Shell to start", started, 180, detail=self.log_text)
        # The desktop opens on its overview; the tests want the windows.
        self.eval("Main.overview.hide(); true")
        wait_until("the overview to close", lambda: self.eval("!Main.overview.visible && !Main.overview.animationInProgress"),
                   30)
        wait_until("the tray extension's watcher", lambda: self.bus_name_owned("org.kde.StatusNotifierWatcher"), 30,
                   detail=self.log_text)

    def log_text(self):
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def client_env(self):
        """What a program on this desktop runs with: its display and buses
        (on Wayland, GDK's Wayland backend and no X display to fall back to)."""
        shared = ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE")
        if self.wayland:
            return {**{name: self.env[name] for name in (*shared, "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")},
                    "GDK_BACKEND": "wayland", "DISPLAY": None}
        return {name: self.env[name] for name in ("DISPLAY", *shared)}

    def gsettings(self, schema, key, value):
        subprocess.run(["gsettings", "set", schema, key, value], env=self.env, check=True, timeout=30)

    def gdbus(self, *args):
        r = subprocess.run(["gdbus", *args], env=self.env, capture_output=True, text=True, timeout=30)
        return r.stdout if r.returncode == 0 else None

    def bus_name_owned(self, name):
        reply = self.gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name)
        return reply is not None and "true" in reply

    def eval_quietly(self, script):
        """The JSON value of `script` run in GNOME Shell; None when it cannot answer (a shell still
        starting on a busy machine may not answer within the call's 30 s)."""
        try:
            r = subprocess.run([SYSTEM_PYTHON, "-c", _EVAL, script], env=self.env, capture_output=True, text=True,
                               timeout=30)
        except subprocess.TimeoutExpired:
            return None
        if r.returncode != 0:
            return None
        ok, value = json.loads(r.stdout)
        return json.loads(value) if ok and value else None

    def eval(self, script):
        r = subprocess.run([SYSTEM_PYTHON, "-c", _EVAL, script], env=self.env, capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
        ok, value = json.loads(r.stdout)
        assert ok, f"GNOME Shell failed {script!r}: {value}"
        return json.loads(value) if value else None

    def watch(self, script, timeout):
        """Starts asking GNOME Shell `script` every 50 ms, in a process of
        its own, until it gives a value that is not null (a banner that
        shows for four seconds is caught however slow the machine); the
        returned function waits for that value."""
        watcher = subprocess.Popen([SYSTEM_PYTHON, "-c", _EVAL + _WATCH, script, str(timeout)], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def result():
            out, err = watcher.communicate(timeout=timeout + 60)
            assert watcher.returncode == 0, f"GNOME Shell never answered {script!r} in {timeout} s: {err}"
            return json.loads(out)
        return result

    def screenshot(self, path: Path):
        if self.wayland:
            self.gdbus("call", "--session", "--dest", "org.gnome.Shell.Screenshot", "--object-path",
                       "/org/gnome/Shell/Screenshot", "--method", "org.gnome.Shell.Screenshot.Screenshot", "false",
                       "false", str(path))
        else:
            subprocess.run(["import", "-window", "root", str(path)], env=self.env, capture_output=True, timeout=30)

    def configure_monitors(self, logical_monitors):
        """Lays out the Wayland session's monitors, as the desktop's settings
        do (Mutter's DisplayConfig, not kept): (connector, x, y, scale) for
        each monitor to use, the first the primary; the others are off.
        Returns once GNOME Shell lays itself out on them."""
        state = self.gdbus("call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                           "/org/gnome/Mutter/DisplayConfig", "--method",
                           "org.gnome.Mutter.DisplayConfig.GetCurrentState")
        assert state, "Mutter's DisplayConfig does not answer"
        serial = state.split(",", 1)[0].removeprefix("(uint32 ")
        modes = {connector: mode for connector, mode in
                 re.findall(r"\(\('([^']+)', '[^']*', '[^']*', '[^']*'\), \[\('([^']+)'", state)}
        layout = ", ".join(f"({x}, {y}, {scale!r}, 0, {'true' if i == 0 else 'false'}, [('{connector}', "
                           f"'{modes[connector]}', @a{{sv}} {{}})])"
                           for i, (connector, x, y, scale) in enumerate(logical_monitors))
        applied = self.gdbus("call", "--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
                             "/org/gnome/Mutter/DisplayConfig", "--method",
                             "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1", f"[{layout}]", "{}")
        assert applied is not None, f"Mutter refused the monitors {logical_monitors}"
        wanted = sorted((x, y, scale) for _, x, y, scale in logical_monitors)
        wait_until("GNOME Shell on the new monitors",
                   lambda: sorted(tuple(m) for m in self.eval(
                       "Main.layoutManager.monitors.map((m) => [m.x, m.y, m.geometry_scale])")) == wanted, 30)

    def start_xsettings(self):
        """gsd-xsettings: the desktop's text size, fonts and scale to every
        GTK program (a session starts it; here the test does)."""
        self.xsettings = subprocess.Popen([XSETTINGS], env=self.env, stdout=self._log, stderr=subprocess.STDOUT,
                                          start_new_session=True)
        self._processes.append(self.xsettings)
        wait_until("gsd-xsettings", lambda: self.bus_name_owned("org.gnome.SettingsDaemon.XSettings"), 30,
                   detail=self.log_text)

    def stop(self):
        """Ends the shell, the buses, what they started and the X server."""
        # The headless Wayland compositor crashes on SIGTERM: it is asked to
        # end first.
        shell = getattr(self, "shell", None)
        if self.wayland and shell and shell.poll() is None:
            self.eval_quietly("global.context.terminate(); true")
            try:
                shell.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        for process in reversed(self._processes):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process in reversed(self._processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=10)
        # What the buses started on demand lives in sessions of its own.
        deadline = time.monotonic() + 10
        while (left := self.leftovers()) and time.monotonic() < deadline:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        self._log.close()

    def leftovers(self):
        """The processes of this session still running (not zombies)."""
        mark = f"{MARK}={self.folder}".encode()
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if mark in (entry / "environ").read_bytes().split(b"\0") and \
                        (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry.name))
            except (OSError, IndexError):
                continue
        return found


# Debian's python3 asks GNOME Shell through Gio: [success, the value as JSON].
_EVAL = """
import json, sys, time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

def ask(script):
    reply = bus.call_sync('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell', 'Eval',
                          GLib.Variant('(s)', (script,)), GLib.VariantType('(bs)'), Gio.DBusCallFlags.NONE,
                          20000, None)
    return list(reply.unpack())

if len(sys.argv) == 2:
    print(json.dumps(ask(sys.argv[1])))
"""

# ... and again every 50 ms until the value is not null: the value as JSON.
_WATCH = """
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    ok, value = ask(sys.argv[1])
    if ok and value and json.loads(value) is not None:
        print(value)
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
"""
