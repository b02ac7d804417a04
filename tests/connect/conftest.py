# SPDX-License-Identifier: MIT
"""Fixtures of the assistant-connection tests: the built programs, a bare
environment around a temporary home, and the assistants' real command-line
tools from the pinned npm tools folder (skipped when they cannot run here)."""
import json
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pyhelpers"))
from build_tree import base_path, built, npm_tools_folder  # noqa: E402

TIMEOUT_S = 120


@pytest.fixture(scope="session")
def trako_kovi():
    return built("TRAKO_KOVI_EXE", "trako-kovi")


@pytest.fixture(scope="session")
def trako_invoke():
    return built("TRAKO_INVOKE_EXE", "trako-invoke")


class Home:
    """A temporary home folder and the bare environment the programs get."""

    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.home.mkdir()
        self.codex_home = self.home / ".codex"

    @property
    def claude_file(self):
        return self.home / ".config" / "Claude" / "claude_desktop_config.json"

    @property
    def codex_file(self):
        return self.codex_home / "config.toml"

    @property
    def engine_home(self):
        return self.home / ".local" / "share" / "TRAKO KOVI DJ"

    def env(self, path=None, **extra):
        env = {"HOME": str(self.home), "PATH": path or base_path(), "LANG": "C.UTF-8",
               "TMPDIR": str(self.root)}
        env.update({k: str(v) for k, v in extra.items()})
        return env


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def invoke(exe, command, args=None, env=None):
    """Runs one command through the test-only runner and answers its last line."""
    r = subprocess.run([str(exe), command, json.dumps(args or {})], capture_output=True, text=True,
                       env=env, timeout=TIMEOUT_S)
    last = json.loads(r.stdout.strip().splitlines()[-1])
    return last


class Tool:
    def __init__(self, path, name):
        self.path = path
        self.name = name
        self.folder = path.parent

    def run(self, *args, env, check=True):
        r = subprocess.run([str(self.path), *args], capture_output=True, text=True, env=env,
                           timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
        if check:
            assert r.returncode == 0, f"{self.name} {args}: {r.stdout}\n{r.stderr}"
        return r


def npm_tools_dir():
    return npm_tools_folder() / "node_modules"


def find_tool(name, candidates, tmp_path_factory):
    probe_home = tmp_path_factory.mktemp(f"{name}-probe")
    env = {"HOME": str(probe_home), "PATH": base_path(), "CODEX_HOME": str(probe_home)}
    for path in candidates:
        if not path.is_file():
            continue
        try:
            r = subprocess.run([str(path), "--version"], capture_output=True, text=True, env=env, timeout=60)
        except OSError:
            continue
        if r.returncode == 0:
            return Tool(path, name)
    pytest.skip(f"the {name} command-line tool cannot run here (scripts/install.sh installs it)")


@pytest.fixture(scope="session")
def codex(tmp_path_factory):
    modules = npm_tools_dir()
    return find_tool("codex", [modules / ".bin" / "codex"], tmp_path_factory)


@pytest.fixture(scope="session")
def claude(tmp_path_factory):
    modules = npm_tools_dir()
    # The wrapper's install step links the native program into place; when
    # npm skipped that step the platform package holds it.
    return find_tool("claude", [modules / ".bin" / "claude",
                                modules / "@anthropic-ai" / "claude-code-linux-x64" / "claude",
                                modules / "@anthropic-ai" / "claude-code-linux-arm64" / "claude"],
                     tmp_path_factory)


def tool_env(home, *, path=None):
    """Environment for the assistants' tools: no update checks, no traffic."""
    home.codex_home.mkdir(exist_ok=True)  # the codex tool refuses a missing CODEX_HOME
    return home.env(path=path, CODEX_HOME=home.codex_home, DISABLE_AUTOUPDATER=1, DISABLE_TELEMETRY=1,
                    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1)
