# SPDX-License-Identifier: MIT
"""Orca, Debian's screen reader, listening on a test's own buses with its
speech going nowhere (SPEECHD_CMD=/bin/false): what it would have spoken is
written, line by line with its time, from Orca's own speech record (the
"speech" log its speech module keeps). Orca's own launcher is run with these
changes: a second Orca of the same user does not stop it (every Orca of a
test has buses of its own), it is not named "orca", so that it stops no
user's Orca either, and it says when it starts to listen. Its debug log, which
asks the window for every detail of every event it sees and so slows Orca
down many times over what a user's Orca does, is written only when
TRAKO_ORCA_DEBUG is set (to look into a failure)."""
import datetime
import os
import re
import subprocess
import time
from pathlib import Path

from waiting import wait_until

ORCA = Path("/usr/bin/orca")
SYSTEM_PYTHON = "/usr/bin/python3"
CHANGES = [
    ("debug.debugFile = open(args.debug_file, 'w')", "debug.debugFile = open(args.debug_file, 'w', buffering=1)"),
    ("def otherOrcas():\n", "def otherOrcas():\n    return []\n"),
    ("setProcessName('orca')", "setProcessName('orca-listener')"),
]
# Run in Orca's interpreter before its launcher: each line Orca speaks goes
# to the speech file at once, with the time of day as Orca's debug log writes
# it, and a file says when Orca starts to listen to the buses.
LAUNCH = """
import datetime, logging, sys
import pyatspi
speech_file, ready_file = sys.argv.pop(1), sys.argv.pop(1)

class Said(logging.Formatter):
    def format(self, record):
        when = datetime.datetime.fromtimestamp(record.created).strftime('%H:%M:%S.%f')
        return when + ' - ' + record.getMessage()

handler = logging.FileHandler(speech_file, encoding='utf-8')
handler.setFormatter(Said())
logging.getLogger('speech').addHandler(handler)
listen = pyatspi.Registry.start

def start(*args, **kwargs):
    open(ready_file, 'w').close()
    return listen(*args, **kwargs)

pyatspi.Registry.start = start
source = open(ORCA).read()
for old, new in CHANGES:
    if old not in source:
        sys.exit('orca-listener: the launcher has changed: ' + old)
    source = source.replace(old, new, 1)
exec(compile(source, ORCA, 'exec'), {'__name__': '__main__'})
""".replace("ORCA", repr(str(ORCA))).replace("CHANGES", repr(CHANGES))
# A line Orca spoke: its time, its text, and what Orca adds after the text
# (a voice, or the voice's settings).
SPEECH = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+) - SPEECH OUTPUT: '(.*)'(?: voice=\w+)?\s*(?:\[?\{[^{}]*\}\]?|None)?$")
# A line of the page that Orca reads by its caret ends in a line break: its
# record goes on over the next lines, up to the closing quote.
SPEECH_START = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+) - SPEECH OUTPUT: '(.*)$")
SPEECH_END = re.compile(r"^\s*(.*)'(?: voice=\w+)?\s*(?:\[?\{[^{}]*\}\]?|None)?$")
LOG_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d+ - ")


def available():
    return ORCA.is_file()


def now() -> float:
    """The second of the day, local time, as Orca's log writes its times."""
    t = datetime.datetime.now()
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6


class Orca:
    """Orca started with `env` (the buses' addresses), its preferences and log in `folder`."""

    def __init__(self, env, folder: Path):
        prefs = folder / "orca-prefs"
        prefs.mkdir(parents=True, exist_ok=True)
        self.log = folder / "orca-speech.log"
        self.debug_log = folder / "orca-debug.log"
        ready = folder / "orca-listening"
        self.out = open(folder / "orca-output.log", "wb")
        # Speech goes to a socket of this folder's, where no server ever
        # answers, and none is started for it: never to a speech server that
        # another test or the user left running at the default address.
        run_env = {**os.environ, **env, "SPEECHD_CMD": "/bin/false",
                   "SPEECHD_ADDRESS": f"unix_socket:{folder / 'speechd.sock'}"}
        run_env.pop("NO_AT_BRIDGE", None)
        debug = [f"--debug-file={self.debug_log}"] if os.environ.get("TRAKO_ORCA_DEBUG") else []
        # In a session of its own, as a desktop starts its screen reader (a
        # scope of its own under systemd, else the kernel's group of its
        # session): the CPU is shared between that group and the test's,
        # not between Orca and every program the test runs beside the app.
        # Orca answers each event with dozens of calls to the app, each a
        # wake-up of its own; in the test's group every one of them waited
        # behind the test's spinners, and Orca fell seconds behind a page
        # that answered at once.
        self.process = subprocess.Popen([SYSTEM_PYTHON, "-c", LAUNCH, str(self.log), str(ready), "-u", str(prefs),
                                         *debug], env=run_env, stdout=self.out, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        # Orca listens once its start-up is over and it runs its event loop
        # (the last line it logs before that loop). A window that changes
        # while Orca starts up can leave it presenting a control the page has
        # already removed, silent from then on: start it first.
        wait_until("Orca to start", lambda: self.process.poll() is not None or ready.exists(), 60)
        assert self.process.poll() is None, (folder / "orca-output.log").read_text()

    def spoken(self) -> list[str]:
        """Everything Orca has spoken, in order."""
        return [text for _, text in self.spoken_at()]

    def spoken_at(self) -> list[tuple[float, str]]:
        """Everything Orca has spoken, in order, each with the second of
        the day (local time) at which it spoke."""
        if not self.log.exists():
            return []
        spoken = []
        lines = self.log.read_text(errors="replace").splitlines()
        for k, line in enumerate(lines):
            if not (m := SPEECH_START.match(line)):
                continue
            at = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            if whole := SPEECH.match(line):
                spoken.append((at, whole.group(4)))
                continue
            text = [m.group(4)]
            for more in lines[k + 1:k + 20]:
                if LOG_LINE.match(more):
                    break
                if end := SPEECH_END.match(more):
                    text.append(end.group(1))
                    spoken.append((at, " ".join(" ".join(text).split())))
                    break
                text.append(more.strip())
        return spoken

    def delay(self, mark: int, pattern: str, since: float, timeout=60) -> float:
        """How long after `since` (a second of the day, local time, as
        `now()` gives) Orca spoke the first line after `mark` that matches
        and was spoken at `since` or later: a line said before it and
        written to the log late (a busy machine) is not its answer."""
        deadline = time.monotonic() + timeout
        while True:
            for at, text in self.spoken_at()[mark:]:
                if at < since - 43200:
                    at += 86400  # said past midnight
                if at >= since and re.search(pattern, text):
                    return at - since
            if time.monotonic() > deadline:
                raise AssertionError(f"Orca did not say {pattern!r} after {since}:\n" + "\n".join(self.since(mark)))
            time.sleep(0.1)

    def mark(self) -> int:
        return len(self.spoken())

    def since(self, mark: int) -> list[str]:
        return self.spoken()[mark:]

    def hear(self, mark: int, *patterns: str, timeout=60):
        """Waits until what Orca has spoken after `mark` (one line a
        utterance) matches each regular expression in turn, each after the
        one before; gives the lines spoken since `mark`."""
        def heard():
            lines = self.since(mark)
            text, at = "\n".join(lines), 0
            for pattern in patterns:
                found = re.compile(pattern, re.M).search(text, at)
                if not found:
                    return None
                at = found.end()
            return lines
        return wait_until(f"Orca to say {patterns}", heard, timeout, interval=0.3,
                          detail=lambda: "Orca said:\n" + "\n".join(self.since(mark)))

    def quiet(self, seconds=1.0):
        """Waits until Orca has said nothing for `seconds`."""
        count, since = self.mark(), time.monotonic()
        while time.monotonic() - since < seconds:
            time.sleep(0.2)
            if self.mark() != count:
                count, since = self.mark(), time.monotonic()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
