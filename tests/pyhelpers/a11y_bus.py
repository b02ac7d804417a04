# SPDX-License-Identifier: MIT
"""An accessibility bus of a test's own: at-spi-bus-launcher under a
dbus-run-session, so that a window, a listener and a screen reader started
with its environment meet there and nowhere else."""
import os
import signal
import subprocess
from pathlib import Path

from waiting import wait_until

BUS_LAUNCHER = Path("/usr/libexec/at-spi-bus-launcher")


def dbus_reply(args, env):
    """The string a D-Bus call answers, or None while it fails."""
    done = subprocess.run(["dbus-send", "--print-reply=literal", *args], env=env, capture_output=True, text=True,
                          timeout=10)
    return done.stdout.strip() if done.returncode == 0 else None


class AccessibilityBus:
    """A session bus (dbus-run-session) whose only client of its own is
    at-spi-bus-launcher, which starts the accessibility bus; its socket lies
    in the test's folder, and the launcher sees no display, so it leaves no
    mark on the X server for other clients to find."""

    def __init__(self, folder: Path):
        runtime = folder / "runtime"
        runtime.mkdir(mode=0o700)
        pid_file, address_file = folder / "launcher.pid", folder / "session.address"
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "AT_SPI_BUS_ADDRESS")}
        env["XDG_RUNTIME_DIR"] = str(runtime)
        self.log = open(folder / "bus.log", "wb")
        self.session = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             'echo $$ > "$1"; echo "$DBUS_SESSION_BUS_ADDRESS" > "$2"; exec "$3" --launch-immediately',
             "sh", str(pid_file), str(address_file), str(BUS_LAUNCHER)],
            env=env, stdout=self.log, stderr=subprocess.STDOUT,
            # A session of its own, as the desktop's accessibility bus has
            # (a user service), and with it the registry it starts.
            start_new_session=True)
        written = lambda f: f.is_file() and f.read_text().endswith("\n")  # noqa: E731
        wait_until("the session bus", lambda: written(pid_file) and written(address_file), 20)
        self.launcher = int(pid_file.read_text())
        self.session_address = address_file.read_text().strip()
        session_env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.session_address}
        self.address = wait_until("the accessibility bus", lambda: dbus_reply(
            ["--session", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"], session_env), 20)
        assert self.address.startswith(f"unix:path={runtime}/"), self.address

    @property
    def env(self):
        """What a client of these buses is started with."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.session_address, "AT_SPI_BUS_ADDRESS": self.address}

    def registry_pid(self):
        reply = dbus_reply([f"--bus={self.address}", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.a11y.atspi.Registry"],
                           dict(os.environ))
        return int(reply.split()[-1]) if reply else None

    def stop(self):
        """Ends the launcher, which takes its bus along, and with it the
        registry; then dbus-run-session ends the session bus."""
        registry = self.registry_pid()
        os.kill(self.launcher, signal.SIGTERM)
        self.session.wait(timeout=20)
        if registry:
            try:
                wait_until("the registry to end", lambda: not Path(f"/proc/{registry}").exists(), 10)
            except AssertionError:
                os.kill(registry, signal.SIGTERM)
        self.log.close()
