# SPDX-License-Identifier: MIT
"""What the process-level pytest suites share: the source and build folders,
the built programs, the system's tools, a bare PATH and the pinned npm tools
folder."""
import os
import pathlib
import shutil
import subprocess

import pytest

TOP = pathlib.Path(os.environ.get("TRAKO_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[2])
BUILD = pathlib.Path(os.environ.get("TRAKO_BUILD_DIR") or TOP / "build")


def built(var, name):
    """The program named by the environment variable var, else build/name; skips when missing."""
    path = pathlib.Path(os.environ.get(var) or BUILD / name)
    if not path.is_file():
        pytest.skip(f"{path} is not built")
    return path


def need(tool):
    """Skips the test when `tool` is not on PATH."""
    if not shutil.which(tool):
        pytest.skip(f"{tool} is not installed")


def base_path():
    """PATH with the system folders and node, which the npm tools need."""
    folders = ["/usr/bin", "/bin"]
    node = shutil.which("node")
    if node:
        folders.insert(0, str(pathlib.Path(node).parent))
    return ":".join(dict.fromkeys(folders))


def npm_tools_folder():
    """The pinned npm tools folder scripts/npm-tools.sh names (it holds node_modules)."""
    r = subprocess.run([str(TOP / "scripts" / "npm-tools.sh")], capture_output=True, text=True, check=True)
    return pathlib.Path(r.stdout.strip())
