#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Tells whether a Node.js and its npm meet every engines range of the npm
locks (frontend/ and tools/npm/), counting only the packages that npm installs
on this machine. Usage: node-fits.py NODE_VERSION NPM_VERSION [LOCK...]
Exit status 0 when they do; else 1, each unmet range named on stderr."""
import json
import platform
import re
import sys
from pathlib import Path

import semantic_version

TOP = Path(__file__).resolve().parents[1]
LOCKS = [TOP / "frontend" / "package-lock.json", TOP / "tools" / "npm" / "package-lock.json"]
# npm's names for this machine, as a package's os, cpu and libc fields use them.
HERE = {"os": sys.platform, "cpu": {"x86_64": "x64", "aarch64": "arm64"}.get(platform.machine(), platform.machine()),
        "libc": "glibc" if platform.libc_ver()[0] == "glibc" else "musl"}


def installed_here(package):
    """Whether npm installs the package on this machine: every os, cpu and
    libc list it has names this machine, or excludes others with "!"."""
    for field, value in HERE.items():
        allowed = package.get(field)
        if not allowed:
            continue
        if isinstance(allowed, str):
            allowed = [allowed]
        if f"!{value}" in allowed:
            return False
        if any(not a.startswith("!") for a in allowed) and value not in allowed:
            return False
    return True


def npm_range(text):
    """A range as npm writes it; npm allows blanks after an operator (">= 18"),
    which the library does not."""
    return semantic_version.NpmSpec(re.sub(r"([<>]=?|=|\^|~)\s+", r"\1", text.strip()))


def shown(lock):
    lock = Path(lock).resolve()
    return str(lock.relative_to(TOP)) if lock.is_relative_to(TOP) else str(lock)


def unmet(versions, locks):
    """(engine, range, package, lock) for each range that versions do not meet."""
    out = []
    for lock in locks:
        packages = json.loads(Path(lock).read_text())["packages"]
        for name, package in packages.items():
            engines = package.get("engines")
            if not isinstance(engines, dict) or not installed_here(package):
                continue
            for engine, version in versions.items():
                wanted = engines.get(engine)
                if wanted and version not in npm_range(wanted):
                    label = f"{name.rpartition('node_modules/')[2] or 'the root'} {package.get('version', '')}"
                    # A package nested in several places is named once.
                    row = (engine, wanted, label.strip(), shown(lock))
                    if row not in out:
                        out.append(row)
    return out


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    versions = {"node": semantic_version.Version(argv[1].lstrip("v")),
                "npm": semantic_version.Version(argv[2].lstrip("v"))}
    locks = [Path(p) for p in argv[3:]] or LOCKS
    failed = unmet(versions, locks)
    for engine, wanted, package, lock in failed:
        print(f"{engine} {versions[engine]} is outside {wanted} ({package}, {lock})", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
