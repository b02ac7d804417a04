# SPDX-License-Identifier: MIT
"""A network share or stick that stops answering, for the window suites, in
a mount namespace of its own (a holder process keeps it; the app is started
inside through the prefix `wrap()` gives). ShareInNamespace holds what such
drives share (flaky_drive.FlakyDrive is one too); HungShare is an ext4
image mounted through fuse2fs: hang() stops its daemon (SIGSTOP), and every
call on the share then waits, as on a hung share, until answer() resumes it.
The test reaches the share's files only through view(), and only while it
answers. stop() always lets the share answer and ends its daemon before the
namespace goes, so that nothing, the test included, waits on it afterwards.
Made as root, else mapped to root in a user namespace; where the system
allows neither, the test skips."""
import os
import signal
import subprocess
from pathlib import Path

import pytest

from build_tree import need
from small_disk import _namespace_prefix


def _sbin_tool(name):
    for folder in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        if os.access(f"{folder}/{name}", os.X_OK):
            return f"{folder}/{name}"
    pytest.skip(f"{name} is not installed")


# The share's daemon in the holder's namespace: started with its log, then
# the holder reports its process id once the share is mounted, and stays.
_HOLDER = ('log=$1; at=$2; shift 2; "$@" 2>>"$log" & pid=$!; i=0; '
           'while ! grep -q " $at " /proc/self/mountinfo; do i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; '
           'done; echo "$pid"; exec sleep 86400')


class ShareInNamespace:
    """`daemon` (a command) serving a FUSE mount at `at`, its standard error
    in `log`; hang() and answer() are each kind's own."""

    def __init__(self, at: Path, log: Path, daemon: list):
        need("unshare")
        need("nsenter")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            pytest.skip("no FUSE device here (/dev/fuse)")
        prefix, why = _namespace_prefix()
        if prefix is None:
            pytest.skip(why)
        self.at = Path(at)
        self.at.mkdir(parents=True, exist_ok=True)
        self.log = Path(log)
        self.user_namespace = "--map-root-user" in prefix
        self.holder = subprocess.Popen([*prefix, "sh", "-c", _HOLDER, "sh", str(self.log), str(self.at), *daemon],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline().strip()
        if not line.isdigit():
            self.holder.kill()
            self.holder.wait(timeout=10)
            why = self.holder.stderr.read().strip() + (self.log.read_text() if self.log.exists() else "")
            pytest.skip("no FUSE mount in a private mount namespace: " + why)
        self.daemon = int(line)
        self.hung = False

    def wrap(self):
        """The prefix that starts a program in the namespace, in this working folder."""
        user = ["--user", "--preserve-credentials"] if self.user_namespace else []
        return ["nsenter", "--target", str(self.holder.pid), "--mount", *user, "--no-fork", f"--wd={os.getcwd()}",
                "--"]

    def view(self, path=None) -> Path:
        """`path` (the share's root by default) as the namespace sees it."""
        path = Path(path or self.at)
        return Path(f"/proc/{self.holder.pid}/root") / path.relative_to("/")

    def stop(self):
        try:
            self.answer()
        finally:
            for sig in (signal.SIGCONT, signal.SIGKILL):
                try:
                    os.kill(self.daemon, sig)
                except ProcessLookupError:
                    pass
            if self.holder.poll() is None:
                self.holder.kill()
                self.holder.wait(timeout=10)


class HungShare(ShareInNamespace):
    def __init__(self, at: Path, image: Path, size_mib=16):
        mkfs = _sbin_tool("mkfs.ext4")
        fuse2fs = _sbin_tool("fuse2fs")
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        subprocess.run([mkfs, "-q", "-F", "-m", "0", str(image)], check=True, capture_output=True, timeout=60)
        super().__init__(at, Path(f"{image}.log"), [fuse2fs, "-f", "-o", "fakeroot", str(image), str(at)])

    def hang(self):
        os.kill(self.daemon, signal.SIGSTOP)
        self.hung = True

    def answer(self):
        if self.hung:
            os.kill(self.daemon, signal.SIGCONT)
        self.hung = False
