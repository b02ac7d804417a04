# SPDX-License-Identifier: MIT
"""A small file system (tmpfs) mounted over a folder in a mount namespace of
its own, for tests that fill a disk under the app as a DJ's laptop fills up.
A holder process keeps the namespace and its tmpfs alive across app starts;
an app is started inside it through the prefix `wrap()` gives (nsenter, which
execs the app: its process id stays the one the test started). The test sees
the files as the app does through the holder's /proc/<pid>/root, and fills
or frees the space there. The namespace is made as root, else mapped to root
in a user namespace; where the system allows neither, the test skips."""
import errno
import os
import subprocess
from pathlib import Path

import pytest

from build_tree import need

FILLER = ".relleno-de-prueba"


def _namespace_prefix():
    """The unshare prefix that gives a mount namespace of its own, or why none."""
    why = []
    for flags in (["--mount"], ["--map-root-user", "--mount"]):
        prefix = ["unshare", *flags, "--propagation", "private"]
        r = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=30)
        if r.returncode == 0:
            return prefix, ""
        why.append(r.stderr.strip())
    return None, "no private mount namespace: " + "; ".join(why)


class SmallDisk:
    def __init__(self, at: Path, size: int):
        need("unshare")
        need("nsenter")
        prefix, why = _namespace_prefix()
        if prefix is None:
            pytest.skip(why)
        self.at = Path(at)
        self.at.mkdir(parents=True, exist_ok=True)
        self.user_namespace = "--map-root-user" in prefix
        self.holder = subprocess.Popen(
            [*prefix, "sh", "-c", 'mount -t tmpfs -o size="$1" tmpfs "$2" && echo ready && exec sleep 86400', "sh",
             str(size), str(self.at)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.holder.wait(timeout=10)
            pytest.skip("no tmpfs in a private mount namespace: " + self.holder.stderr.read().strip())

    def wrap(self):
        """The prefix that starts a program in the namespace, in this working folder."""
        user = ["--user", "--preserve-credentials"] if self.user_namespace else []
        return ["nsenter", "--target", str(self.holder.pid), "--mount", *user, "--no-fork", f"--wd={os.getcwd()}",
                "--"]

    def read_only(self):
        """Mounts the tmpfs again read-only, as a disk that turned read-only.
        The mount's own flag: in a user namespace the tmpfs's options cannot
        be set again (its uid= names a user unmapped there)."""
        user = ["--user", "--preserve-credentials"] if self.user_namespace else []
        subprocess.run(["nsenter", "--target", str(self.holder.pid), "--mount", *user, "--", "mount", "-o",
                        "remount,bind,ro", str(self.at)], check=True, timeout=30)

    def cover(self):
        """Mounts an empty read-only tmpfs over the folder: to the app its
        contents have gone and its disk turned read-only, in one step."""
        user = ["--user", "--preserve-credentials"] if self.user_namespace else []
        subprocess.run(["nsenter", "--target", str(self.holder.pid), "--mount", *user, "--", "mount", "-t", "tmpfs",
                        "-o", "ro,size=64k,mode=0755", "tmpfs", str(self.at)], check=True, timeout=30)

    def uncover(self):
        """Takes the cover of cover() away again."""
        user = ["--user", "--preserve-credentials"] if self.user_namespace else []
        subprocess.run(["nsenter", "--target", str(self.holder.pid), "--mount", *user, "--", "umount", str(self.at)],
                       check=True, timeout=30)

    def view(self, path=None) -> Path:
        """`path` (the tmpfs's folder by default) as the namespace sees it."""
        path = Path(path or self.at)
        return Path(f"/proc/{self.holder.pid}/root") / path.relative_to("/")

    def free(self) -> int:
        st = os.statvfs(self.view())
        return st.f_bavail * st.f_frsize

    def fill(self, leave: int):
        """Fills the disk up to `leave` free bytes (rounded down to whole pages)."""
        self.unfill()
        with open(self.view(self.at / FILLER), "wb") as f:
            # What the app writes meanwhile takes room too: on ENOSPC (which
            # tmpfs undoes whole) the free room is measured again.
            while (take := self.free() - leave) > 0:
                try:
                    os.posix_fallocate(f.fileno(), os.fstat(f.fileno()).st_size, take)
                    break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
        assert self.free() <= leave, (self.free(), leave)

    def unfill(self):
        try:
            os.unlink(self.view(self.at / FILLER))
        except FileNotFoundError:
            pass

    def listing(self, folder=None):
        """The names in `folder` (the tmpfs's by default), the filler left out."""
        return sorted(p.name for p in self.view(folder).iterdir() if p.name != FILLER)

    def stop(self):
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(timeout=10)
