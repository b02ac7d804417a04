# SPDX-License-Identifier: MIT
# The shipped program as a user gets it: laid out by `cmake --install` in a
# temporary prefix, or packaged by `cpack` and installed with dpkg into a
# copy of a clean Debian 12 system. The ctest entry runs pytest inside
# xvfb-run and dbus-run-session; the Debian system's programs reach that
# display and bus through bubblewrap binds.
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "pyhelpers"))
from build_tree import BUILD, TOP, need  # noqa: E402
from waiting import wait_until  # noqa: E402,F401 (the tests take it from here)
from window_app import xdotool  # noqa: E402,F401

WINDOW = "TRAKO KOVI DJ"


@pytest.fixture(scope="session", autouse=True)
def display():
    if not os.environ.get("DISPLAY"):
        pytest.skip("no X display: run under xvfb-run")
    need("xdotool")


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """`cmake --install --strip` of the build tree into a temporary prefix:
    the programs as the package ships them."""
    if not (BUILD / "cmake_install.cmake").is_file():
        pytest.skip(f"{BUILD} is not a configured build tree")
    folder = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(folder), "--strip"], check=True,
                   capture_output=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The .deb that `cpack` makes from the build tree."""
    out = tmp_path_factory.mktemp("cpack")
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)], check=True,
                   capture_output=True, cwd=out)
    shutil.rmtree(out / "_CPack_Packages")  # the staged install it was made from
    debs = list(out.glob("trako-kovi_*.deb"))
    assert len(debs) == 1, debs
    yield debs[0]
    shutil.rmtree(out, ignore_errors=True)


def as_root(argv: list) -> list[str]:
    """The command run as root: as it is for root, else through sudo, which
    must not ask for a password (scripts/test.sh asks once before the suites)."""
    argv = [str(a) for a in argv]
    return argv if os.geteuid() == 0 else ["sudo", "-n", "--", *argv]


def root_without_asking() -> bool:
    if os.geteuid() == 0:
        return True
    return bool(shutil.which("sudo")) and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0


class DebianSystem:
    """A copy of the clean Debian 12 system; `command` runs a program in it
    as root (or, with `user`, as the user running the test), with this
    display and session bus and the shared folders bound in at their own
    paths, and with the network, where the program meets services on this
    machine's loopback; `env` is all of its environment. `run` runs the
    package steps as root with no network: the system holds the package lists
    and downloaded packages they need. For an ordinary user the system is
    entered through sudo, and its programs run as that user."""

    def __init__(self, root: Path):
        self.root = root
        self.shared: list[Path] = []

    def share(self, folder: Path):
        self.shared.append(folder)

    def command(self, *argv, network=True, env=None, user=False) -> list[str]:
        binds = ["--ro-bind", "/etc/resolv.conf", "/etc/resolv.conf"] if network else ["--unshare-net"]
        outside = []
        if Path("/tmp/.X11-unix").is_dir():
            outside.append(("--bind", "/tmp/.X11-unix"))
        if os.environ.get("XAUTHORITY"):
            outside.append(("--ro-bind", os.environ["XAUTHORITY"]))
        bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
        if bus.startswith("unix:path="):
            outside.append(("--bind", bus[len("unix:path="):].split(",")[0]))
        outside += [("--bind", str(folder)) for folder in self.shared]
        # The folders that lead to them are made in the system for them:
        # open to every user, as bubblewrap would make them root's alone.
        made = []
        for _, path in outside:
            for parent in reversed(Path(path).parents):
                if parent != Path("/") and parent not in made and not (self.root / parent.relative_to("/")).exists():
                    made.append(parent)
                    binds += ["--perms", "0755", "--dir", str(parent)]
        for kind, path in outside:
            binds += [kind, path, path]
        # sudo keeps little of the caller's environment: the program's is set inside.
        environment = ["--clearenv"] + [x for name, value in (env or {}).items() for x in ("--setenv", name, value)]
        # The user's own display, bus and files, as that user.
        drop = (["setpriv", f"--reuid={os.getuid()}", f"--regid={os.getgid()}", "--clear-groups", "--"]
                if user and os.geteuid() != 0 else [])
        return as_root(["bwrap", "--bind", str(self.root), "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc",
                        "--ro-bind", "/sys", "/sys", *binds, "--cap-add", "ALL", "--die-with-parent", *environment,
                        "--", *drop, *argv])

    def run(self, *argv, env=None, check=True, timeout=600):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive",
               **(env or {})}
        r = subprocess.run(self.command(*argv, network=False, env=env), capture_output=True, text=True,
                           timeout=timeout)
        if check:
            assert r.returncode == 0, f"{' '.join(argv)} ended with {r.returncode}:\n{r.stdout}\n{r.stderr}"
        return r

    def install_package(self, deb: Path):
        """The .deb as apt installs it: what it depends on and recommends,
        from the packages downloaded into the cached system, with no network;
        then the package itself with dpkg alone. dpkg's output."""
        (self.root / "tmp" / deb.name).write_bytes(deb.read_bytes())
        fields = [subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                                 check=True).stdout.strip() for name in ("Depends", "Recommends")]
        self.install_dependencies(", ".join(f for f in fields if f))
        return self.run("dpkg", "-i", f"/tmp/{deb.name}")

    def install_dependencies(self, depends: str):
        """Installs what a Depends field names from the packages downloaded
        into the cached system, with no network (only what they require;
        the copy is thrown away, so dpkg need not sync every file)."""
        r = self.run("apt-get", "satisfy", "-y", "-q", "--no-download", "--no-install-recommends",
                     "-o", "Dpkg::Options::=--force-unsafe-io", depends, check=False)
        if r.returncode == 0:
            return
        # Which of the dependencies the cache cannot meet: those apt would
        # still have to download, or cannot find at all.
        missing = []
        for clause in (c.strip() for c in depends.split(",")):
            uris = self.run("apt-get", "satisfy", "-qq", "--print-uris", "--no-install-recommends", clause,
                            check=False)
            if uris.returncode != 0 or uris.stdout.strip():
                missing.append(clause)
        raise AssertionError(
            (f"the cached Debian 12 system lacks what these dependencies of the .deb need: {', '.join(missing)}; "
             "add their package names to RUNTIME_PACKAGES in scripts/debian-root.sh and run scripts/install.sh"
             if missing else "apt-get could not install the .deb's dependencies")
            + f"\n{r.stdout}\n{r.stderr}")


# The copy goes to memory where there is room for it (the downloaded
# packages and the dependencies installed from them make it about 1.3 GB):
# unpacking them is several times faster there than on a disk that parallel
# builds share.
SCRATCH = Path("/dev/shm")
SCRATCH_PREFIX = "trako-kovi-debian-"


def scratch_folder(fallback: Path) -> Path:
    try:
        room = shutil.disk_usage(SCRATCH).free
    except OSError:
        return fallback
    if room < 4 << 30:
        return fallback
    # Copies that a killed run of this user left behind (named by its
    # process id); their systems are root's.
    for old in SCRATCH.glob(SCRATCH_PREFIX + "*"):
        pid = old.name[len(SCRATCH_PREFIX):].split("-")[0]
        if pid.isdigit() and not Path(f"/proc/{pid}").exists() and old.stat().st_uid == os.geteuid():
            remove_system(old / "root")
            shutil.rmtree(old, ignore_errors=True)
    return Path(tempfile.mkdtemp(prefix=f"{SCRATCH_PREFIX}{os.getpid()}-", dir=SCRATCH))


def remove_system(root: Path):
    if os.path.lexists(root):
        subprocess.run(as_root(["rm", "-rf", "--one-file-system", root]), capture_output=True)


@pytest.fixture
def clean_debian(tmp_path):
    """A fresh copy of the cached debootstrap, unpacked as root; the cache
    itself is never written."""
    need("bwrap")
    if not root_without_asking():
        pytest.skip("installing into the Debian system needs root: run as root, or where sudo does not ask for a "
                    "password now (scripts/test.sh asks once before the suites)")
    folder = Path(subprocess.run([str(TOP / "scripts" / "debian-root.sh")], capture_output=True, text=True,
                                 check=True).stdout.strip())
    if not (folder / ".complete").is_file():
        pytest.skip(f"no clean Debian 12 system in {folder}: run scripts/install.sh")
    scratch = scratch_folder(tmp_path)
    root = scratch / "root"
    try:
        subprocess.run(as_root(["mkdir", root]), check=True)
        subprocess.run(as_root(["tar", "--extract", f"--file={folder / 'root.tar'}", "--xattrs",
                                "--xattrs-include=*", "--numeric-owner", "-C", root]), check=True)
        yield DebianSystem(root)
    finally:
        remove_system(root)
        if scratch != tmp_path:
            shutil.rmtree(scratch, ignore_errors=True)
