# SPDX-License-Identifier: MIT
"""A drive that fails reads on demand, for the window suites: a folder
mirrored through FUSE by the flaky folder (tests/fixtures/flaky) at a
folder, in a mount namespace of its own (a holder process keeps it; the app
is started inside through the prefix `wrap()` gives). fail_reads(s) makes
every read of a file's contents fail with EIO for s seconds, as a worn stick
or a dropped share does; looks at the files still answer. The test writes
the mirrored files in `source`, which the app never sees. Made as root, else
mapped to root in a user namespace; where the system allows neither, the
test skips."""
import os
import subprocess
from pathlib import Path

import pytest

from build_tree import need
from small_disk import _namespace_prefix

FLAKY = Path(__file__).resolve().parents[1] / "fixtures" / "flaky" / "flaky_folder.py"
PYTHON = "/usr/bin/python3"


class FlakyDrive:
    def __init__(self, at: Path, source: Path, work: Path):
        need("unshare")
        need("nsenter")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            pytest.skip("no FUSE device here (/dev/fuse)")
        if subprocess.run([PYTHON, "-c", "import fusepy"], capture_output=True).returncode != 0:
            pytest.skip("python3-fusepy is not installed (scripts/install.sh installs it)")
        prefix, why = _namespace_prefix()
        if prefix is None:
            pytest.skip(why)
        self.at = Path(at)
        self.at.mkdir(parents=True, exist_ok=True)
        self.source = Path(source)
        self.control = Path(work) / "flaky.control"
        self.log = Path(work) / "flaky.log"
        self.serial = 0
        self.user = ["--user", "--preserve-credentials"] if "--map-root-user" in prefix else []
        script = ('"$1" "$2" "$3" "$4" "$5" 2>"$6" & pid=$!; i=0; '
                  'while ! grep -q " $4 " /proc/self/mountinfo; do i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; '
                  'done; echo "$pid"; exec sleep 86400')
        self.holder = subprocess.Popen(
            [*prefix, "sh", "-c", script, "sh", PYTHON, str(FLAKY), str(self.source), str(self.at), str(self.control),
             str(self.log)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline().strip()
        if not line.isdigit():
            self.holder.kill()
            self.holder.wait(timeout=10)
            pytest.skip("no FUSE mount in a private mount namespace: " + self.holder.stderr.read().strip())
        self.daemon = int(line)

    def wrap(self):
        """The prefix that starts a program in the namespace, in this working folder."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", *self.user, "--no-fork", f"--wd={os.getcwd()}",
                "--"]

    def fail_reads(self, seconds: float):
        """Every read of a file's contents fails with EIO from now for `seconds`."""
        self.serial += 1
        temp = self.control.with_suffix(".new")
        temp.write_text(f"{self.serial} reads {seconds}\n")
        temp.replace(self.control)

    def failed_reads(self) -> list[str]:
        """The files a read of which failed, one line each, as the daemon wrote them."""
        return [line for line in self.log.read_text().splitlines() if line.startswith("flaky: failed a read")]

    def stop(self):
        try:
            os.kill(self.daemon, 9)
        except ProcessLookupError:
            pass
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(timeout=10)
