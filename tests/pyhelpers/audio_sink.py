# SPDX-License-Identifier: MIT
"""An audio output of a test's own: a PipeWire server with a null sink (an
output that plays in real time into nothing) and its PulseAudio protocol,
which the window's audio graph plays to (through GStreamer's pulsesink), with
WirePlumber linking the streams to the sink. Everything lives in a runtime
folder of the test's own: the window is pointed at it through
XDG_RUNTIME_DIR, and nothing of the machine's own sound is touched."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

CONF = """
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 44100
    link.max-buffers = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-protocol-pulse args = { server.address = [ "unix:native" ] } }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
                                          node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = adapter args = { factory.name = support.null-audio-sink node.name = test-sink
                                 node.description = "Test sink" media.class = Audio/Sink
                                 audio.position = [ FL FR ] object.linger = true
                                 priority.driver = 25000 priority.session = 25000 } }
]
"""


class AudioSink:
    """The server and its session manager, started on `folder`; `env` is
    what a program needs to play to it."""

    def __init__(self, folder: Path):
        for tool in ("pipewire", "wireplumber", "pw-cli", "dbus-run-session"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is not installed")
        self.runtime = folder / "runtime"
        self.runtime.mkdir(parents=True, mode=0o700)
        (folder / "pipewire.conf").write_text(CONF)
        # WirePlumber keeps what it restores (volumes, default sink) in its
        # state folder: one of this sink's own, not the user's nor shared
        # with a run beside it.
        (folder / "state").mkdir()
        (folder / "config").mkdir()
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime), PIPEWIRE_RUNTIME_DIR=str(self.runtime),
                        XDG_STATE_HOME=str(folder / "state"), XDG_CONFIG_HOME=str(folder / "config"))
        self.env.pop("PULSE_SERVER", None)
        self.log = open(folder / "audio-sink.log", "wb")
        # Each in a process group of its own, ended whole.
        self.processes = [subprocess.Popen(["pipewire", "-c", str(folder / "pipewire.conf")], env=self.env,
                                           stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)]
        self._wait(lambda: (self.runtime / "pulse" / "native").exists(), "the PulseAudio socket")
        # WirePlumber on a session bus of its own: it links new streams to the sink.
        self.processes.append(subprocess.Popen(["dbus-run-session", "--", "wireplumber"], env=self.env,
                                               stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True))
        self._wait(self._session_ready, "WirePlumber")

    def _session_ready(self):
        r = subprocess.run(["pw-cli", "ls", "Client"], env=self.env, capture_output=True, text=True, timeout=10)
        return "WirePlumber" in r.stdout

    def _wait(self, check, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not check():
            for p in self.processes:
                if p.poll() is not None:
                    self.stop()
                    raise RuntimeError(f"the audio sink ended while waiting for {what}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the audio sink gave no {what} in {timeout} s")
            time.sleep(0.1)

    @property
    def window_env(self):
        """What the window needs to play to the sink."""
        return {"XDG_RUNTIME_DIR": str(self.runtime), "PULSE_SERVER": None}

    def stop(self):
        for p in reversed(self.processes):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.processes = []
        self.log.close()
