# SPDX-License-Identifier: MIT
"""A network share or stick that stops answering, for the window suites: an
ext4 image mounted through fuse2fs at a folder, in a mount namespace of its
own (a holder process keeps it; the app is started inside through the
prefix `wrap()` gives). hang() stops its daemon (SIGSTOP): every call on the
share then waits, as on a hung share; answer() resumes it. stop() always
resumes and ends the daemon before the namespace goes, so that nothing, the
test included, waits on it afterwards. The test reaches the share's files
only through view(), and only while it answers. Made as root, else mapped to
root in a user namespace; where the system allows neither, the test skips."""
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


class HungShare:
    def __init__(self, at: Path, image: Path, size_mib=16):
        need("unshare")
        need("nsenter")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            pytest.skip("no FUSE device here (/dev/fuse)")
        mkfs = _sbin_tool("mkfs.ext4")
        fuse2fs = _sbin_tool("fuse2fs")
        prefix, why = _namespace_prefix()
        if prefix is None:
            pytest.skip(why)
        self.at = Path(at)
        self.at.mkdir(parents=True, exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        subprocess.run([mkfs, "-q", "-F", "-m", "0", str(image)], check=True, capture_output=True, timeout=60)
        self.user_namespace = "--map-root-user" in prefix
        script = ('"$1" -f -o fakeroot "$2" "$3" & pid=$!; i=0; '
                  'while ! grep -q " $3 " /proc/self/mountinfo; do i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; '
                  'done; echo "$pid"; exec sleep 86400')
        self.holder = subprocess.Popen([*prefix, "sh", "-c", script, "sh", fuse2fs, str(image), str(self.at)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline().strip()
        if not line.isdigit():
            self.holder.kill()
            self.holder.wait(timeout=10)
            pytest.skip("no FUSE mount in a private mount namespace: " + self.holder.stderr.read().strip())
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

    def hang(self):
        os.kill(self.daemon, signal.SIGSTOP)
        self.hung = True

    def answer(self):
        os.kill(self.daemon, signal.SIGCONT)
        self.hung = False

    def stop(self):
        for sig in (signal.SIGCONT, signal.SIGKILL):
            try:
                os.kill(self.daemon, sig)
            except ProcessLookupError:
                pass
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(timeout=10)
