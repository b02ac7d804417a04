# SPDX-License-Identifier: MIT
"""A drive that fails reads or hangs on demand, for the window suites: a
folder mirrored through FUSE by the flaky folder (tests/fixtures/flaky) at a
folder, in a mount namespace of its own (hung_share.ShareInNamespace: the
app is started inside through the prefix `wrap()` gives). fail_reads(s)
makes every read of a file's contents fail with EIO for s seconds, as a
worn stick or a dropped share does; looks at the files still answer.
hang() has it hold every call it gets: the call has reached the drive and
its caller waits in the kernel, out of reach of any signal (SIGKILL
included), as on a share whose server stopped answering mid-call, until
answer() lets the calls go on. The test writes the mirrored files in
`source`, which the app never sees."""
import subprocess
from pathlib import Path

import pytest

from hung_share import ShareInNamespace
from waiting import wait_until

FLAKY = Path(__file__).resolve().parents[1] / "fixtures" / "flaky" / "flaky_folder.py"
PYTHON = "/usr/bin/python3"


class FlakyDrive(ShareInNamespace):
    def __init__(self, at: Path, source: Path, work: Path):
        if subprocess.run([PYTHON, "-c", "import fusepy"], capture_output=True).returncode != 0:
            pytest.skip("python3-fusepy is not installed (scripts/install.sh installs it)")
        self.source = Path(source)
        self.control = Path(work) / "flaky.control"
        self.serial = 0
        super().__init__(at, Path(work) / "flaky.log", [PYTHON, str(FLAKY), str(self.source), str(at),
                                                        str(self.control)])

    def tell(self, line: str):
        """Gives the flaky folder a new line of its control file."""
        self.serial += 1
        temp = self.control.with_suffix(".new")
        temp.write_text(f"{self.serial} {line}\n")
        temp.replace(self.control)

    def fail_reads(self, seconds: float):
        """Every read of a file's contents fails with EIO from now for `seconds`."""
        self.tell(f"reads {seconds}")

    def failed_reads(self) -> list[str]:
        """The files a read of which failed, one line each, as the daemon wrote them."""
        return [line for line in self.log.read_text().splitlines() if line.startswith("flaky: failed a read")]

    def hold(self, calls: str):
        """Holds the calls named (see flaky_folder.py) once the daemon has taken the line."""
        taken = self.logged("flaky: holding ") + 1
        self.tell(f"hold {calls}")
        wait_until("the flaky folder to take the hold", lambda: self.logged("flaky: holding ") >= taken, 10,
                   interval=0.02)

    def logged(self, prefix: str) -> int:
        return sum(line.startswith(prefix) for line in self.log.read_text().splitlines())

    def hang(self):
        self.hold("*")
        self.hung = True

    def answer(self):
        if self.hung:
            self.hold("-")
        self.hung = False
