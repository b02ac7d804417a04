# SPDX-License-Identifier: MIT
"""Connecting the app to the assistants and the uninstall cleanup, checked
with the assistants' own command-line tools, Python's tomllib and jq as the
readers of every file the app writes."""
import hashlib
import json
import os
import shutil
import subprocess
import tomllib

import pytest

from conftest import invoke, tool_env


def read_with_jq(path, expr="."):
    r = subprocess.run(["jq", "-c", expr, str(path)], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def read_with_tomllib(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def refusal(path, reason):
    return (f"No se modificó {path}: el archivo no se puede leer ({reason}). "
            "Corrígelo o muévelo y vuelve a intentarlo.")


def tree_digest(root):
    """sha256 of every file under root, by relative path (links by their target)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "link:" + os.readlink(p)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = "folder"
    return out


# --- Claude Desktop's JSON file ---------------------------------------------------------------

def test_claude_connect_writes_the_entry_then_says_already(home, trako_invoke):
    reply = invoke(trako_invoke, "mcp_connect", {"target": "claude"}, home.env())["reply"]
    assert reply == {"path": str(home.claude_file), "backup": None, "already": False, "installed": False}
    exe = json.dumps(str(trako_invoke))
    assert home.claude_file.read_text() == (
        '{\n  "mcpServers": {\n    "trako-kovi": {\n      "args": [\n        "--mcp"\n      ],\n'
        f'      "command": {exe}\n    }}\n  }}\n}}\n')
    assert read_with_jq(home.claude_file, '.mcpServers["trako-kovi"]') == {
        "command": str(trako_invoke), "args": ["--mcp"]}

    before = home.claude_file.stat().st_mtime_ns
    again = invoke(trako_invoke, "mcp_connect", {"target": "claude"}, home.env())["reply"]
    assert again["already"] is True and again["backup"] is None
    assert home.claude_file.stat().st_mtime_ns == before
    assert sorted(os.listdir(home.claude_file.parent)) == ["claude_desktop_config.json"]


def test_claude_connect_keeps_other_servers_and_makes_a_backup(home, trako_invoke):
    other = ('    "other": {\n      "args": [\n        "serve"\n      ],\n      "command": "/usr/bin/other",\n'
             '      "env": {\n        "TOKEN_FILE": "/home/dj/t\\u00e9"\n      }\n    }')
    old = '{\n  "globalShortcut": "Ctrl+Space",\n  "mcpServers": {\n' + other + '\n  }\n}\n'
    home.claude_file.parent.mkdir(parents=True)
    home.claude_file.write_text(old)
    reply = invoke(trako_invoke, "mcp_connect", {"target": "claude"}, home.env())["reply"]
    assert reply["already"] is False
    backup = home.claude_file.parent / os.path.basename(reply["backup"])
    assert backup.read_text() == old
    text = home.claude_file.read_text()
    # The escape is written back as the character it stands for; every other byte of the entry stays.
    assert other.replace("t\\u00e9", "té") + ",\n" in text
    assert text.startswith('{\n  "globalShortcut": "Ctrl+Space",\n  "mcpServers": {\n    "other"')
    doc = read_with_jq(home.claude_file)
    assert doc["mcpServers"]["other"] == json.loads(old)["mcpServers"]["other"]
    assert doc["mcpServers"]["trako-kovi"] == {"command": str(trako_invoke), "args": ["--mcp"]}


# --- Codex's TOML file ------------------------------------------------------------------------

def test_crlf_codex_file_stays_crlf_and_the_codex_cli_reads_the_entry(home, trako_invoke, codex):
    old = ("# my settings\r\nmodel = \"o3\"\r\n\r\n# a server of the user's\r\n[mcp_servers.other]\r\n"
           "command = \"/usr/bin/other\"\r\n\r\n[mcp_servers.trako-kovi]\r\ncommand = \"/old/trako-kovi\"\r\n"
           "args = []\r\n\r\n[mcp_servers.trako-kovi.env]\r\nA = \"1\"\r\n\r\n[profiles.fast]\r\nmodel = \"o4\"\n").encode()
    home.codex_home.mkdir(exist_ok=True)
    home.codex_file.write_bytes(old)
    reply = invoke(trako_invoke, "mcp_connect", {"target": "chatgpt"}, home.env(CODEX_HOME=home.codex_home))["reply"]
    assert reply["path"] == str(home.codex_file) and reply["already"] is False
    assert (home.codex_home / os.path.basename(reply["backup"])).read_bytes() == old

    new = home.codex_file.read_bytes()
    # The line that ended in a lone LF comes out with CR LF too.
    assert new.count(b"\n") == new.count(b"\r\n")
    assert b'[profiles.fast]\r\nmodel = "o4"\r\n\r\n[mcp_servers.trako-kovi]' in new
    assert new.endswith(b"\r\n\r\n[mcp_servers.trako-kovi]\r\ncommand = " + json.dumps(str(trako_invoke)).encode()
                        + b"\r\nargs = [\"--mcp\"]\r\n")
    assert b"# a server of the user's\r\n[mcp_servers.other]" in new
    doc = read_with_tomllib(home.codex_file)
    assert doc["mcp_servers"]["trako-kovi"] == {"command": str(trako_invoke), "args": ["--mcp"]}
    assert doc["model"] == "o3" and doc["mcp_servers"]["other"] == {"command": "/usr/bin/other"}
    assert doc["profiles"] == {"fast": {"model": "o4"}}

    got = json.loads(codex.run("mcp", "get", "trako-kovi", "--json", env=tool_env(home)).stdout)
    assert got["transport"]["command"] == str(trako_invoke)
    assert got["transport"]["args"] == ["--mcp"]
    assert got["transport"]["env"] is None


@pytest.mark.parametrize("codex_on_path", [False, True])
def test_entry_added_by_the_codex_cli_is_already_there(home, trako_invoke, codex, codex_on_path):
    env = tool_env(home)
    codex.run("mcp", "add", "trako-kovi", "--", str(trako_invoke), "--mcp", env=env)
    before = home.codex_file.read_bytes()
    read_with_tomllib(home.codex_file)
    app_env = home.env(CODEX_HOME=home.codex_home,
                       path=f"{codex.folder}:{env['PATH']}" if codex_on_path else None)
    reply = invoke(trako_invoke, "mcp_connect", {"target": "chatgpt"}, app_env)["reply"]
    assert reply == {"path": str(home.codex_file), "backup": None, "already": True, "installed": codex_on_path}
    assert home.codex_file.read_bytes() == before
    status = invoke(trako_invoke, "mcp_connected_status", {}, app_env)["reply"]
    # Registered; "chatgpt" when the assistant is found (here: the codex tool), else "chatgptConfigured".
    assert status["chatgpt"] is codex_on_path
    assert status["chatgptConfigured"] is not codex_on_path
    assert status["codex"] is codex_on_path
    assert status["claude"] is False and status["claudeConfigured"] is False


@pytest.mark.parametrize("target,rel,text,reason", [
    # An inline entry the line rule cannot replace (it differs from ours in its command).
    ("chatgpt", ".codex/config.toml",
     '[mcp_servers]\ntrako-kovi = { command = "/x", args = ["--mcp"] }\nother = { command = "/y" }\n',
     "formato de mcp_servers no admitido"),
    ("claude", ".config/Claude/claude_desktop_config.json", "[]", "no es un objeto JSON"),
])
def test_refusals_leave_the_file_byte_identical(home, trako_invoke, target, rel, text, reason):
    path = home.home / rel
    path.parent.mkdir(parents=True)
    path.write_bytes(text.encode())
    out = invoke(trako_invoke, "mcp_connect", {"target": target}, home.env())
    assert out == {"error": refusal(path, reason)}
    assert path.read_bytes() == text.encode()
    assert os.listdir(path.parent) == [path.name]


# --- The command lines offered for pasting -----------------------------------------------------

@pytest.mark.parametrize("folder", ["plain", "with space", "quote\"and'apostrophe", "dollar $HOME and `tick`"])
def test_pasted_command_lines_run_with_the_exact_path(home, trako_invoke, claude, folder):
    exe = home.root / folder / "trako-invoke"
    exe.parent.mkdir()
    shutil.copy2(trako_invoke, exe)
    setup = invoke(exe, "mcp_other_app_setup", {}, home.env())["reply"]
    assert setup["path"] == str(exe)
    assert json.loads(setup["config"])["mcpServers"]["trako-kovi"] == {"command": str(exe), "args": ["--mcp"]}

    # `command` runs the program itself with "--mcp": the runner takes it as a command name.
    ran = subprocess.run(["sh", "-c", setup["command"]], capture_output=True, text=True, env=home.env(),
                         timeout=120)
    assert json.loads(ran.stdout.strip().splitlines()[-1]) == {"error": "Command --mcp not found"}

    env = tool_env(home, path=f"{claude.folder}:{home.env()['PATH']}")
    if claude.path.name != "claude":
        pytest.fail("the claude program must be named claude for the pasted line")
    added = subprocess.run(["sh", "-c", setup["claudeCode"]], capture_output=True, text=True, env=env, timeout=120)
    assert added.returncode == 0, added.stdout + added.stderr
    shown = claude.run("mcp", "get", "trako-kovi", env=env).stdout
    assert f"Command: {exe}\n" in shown and "Args: --mcp\n" in shown
    entry = read_with_jq(home.home / ".claude.json", '.mcpServers["trako-kovi"]')
    assert entry["command"] == str(exe) and entry["args"] == ["--mcp"]


# --- The uninstall cleanup ---------------------------------------------------------------------

def make_engine_home(root):
    hex32 = "0123456789abcdef0123456789ABCDEF"
    files = {
        "engine/bin/python3": "x", "models/htdemucs/model.th": "x", "hf-home/hub/x": "x",
        "downloads/engine-cpu.zip.part": "x", "catalog.signed.json": "{}", "installed.json.part": "{}",
        "trako-kovi.config.json": "{}", f".unpack-{hex32}/engine/x": "x", f"catalog.tmp-{hex32}": "x",
        "jobs/song-1/manifest.json": "{}", "jobs/song-1/stems/vocals.wav": "RIFF",
        "Léeme del usuario.txt": "mine", f".unpack-{hex32[:31]}g/x": "x",
    }
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


def test_uninstall_cleanup_keeps_jobs_and_removes_both_entries(home, trako_kovi, trako_invoke, codex):
    make_engine_home(home.engine_home)
    env = tool_env(home)
    codex.run("mcp", "add", "trako-kovi", "--", str(trako_kovi), "--mcp", env=env)
    with open(home.codex_file, "r+b") as f:
        rest = f.read()
        f.seek(0)
        f.write(b'model = "o3"\n\n' + rest)
    assert invoke(trako_invoke, "mcp_connect", {"target": "claude"}, home.env())["reply"]["already"] is False
    doc = json.loads(home.claude_file.read_text())
    doc["mcpServers"]["other"] = {"command": "/usr/bin/other"}
    home.claude_file.write_text(json.dumps(doc, indent=2) + "\n")

    run = subprocess.run([str(trako_kovi), "--uninstall-cleanup"], capture_output=True, env=home.env(),
                         timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b"")
    left = sorted(os.path.relpath(os.path.join(d, n), home.engine_home)
                  for d, dirs, files in os.walk(home.engine_home) for n in dirs + files)
    assert left == [".unpack-0123456789abcdef0123456789ABCDEg", ".unpack-0123456789abcdef0123456789ABCDEg/x",
                    "Léeme del usuario.txt", "jobs", "jobs/song-1", "jobs/song-1/manifest.json",
                    "jobs/song-1/stems", "jobs/song-1/stems/vocals.wav"]
    assert json.loads(codex.run("mcp", "list", "--json", env=env).stdout) == []
    assert home.codex_file.read_text() == 'model = "o3"\n'
    assert read_with_tomllib(home.codex_file) == {"model": "o3"}
    assert read_with_jq(home.claude_file) == {"mcpServers": {"other": {"command": "/usr/bin/other"}}}
    assert len([n for n in os.listdir(home.codex_home) if ".backup-" in n]) == 1
    assert len([n for n in os.listdir(home.claude_file.parent) if ".backup-" in n]) == 1

    before = tree_digest(home.home)
    again = subprocess.run([str(trako_kovi), "--uninstall-cleanup"], capture_output=True, env=home.env(),
                           timeout=120)
    assert (again.returncode, again.stdout, again.stderr) == (0, b"", b"")
    assert tree_digest(home.home) == before


def test_uninstall_cleanup_leaves_an_engine_home_that_is_a_link(home, trako_kovi):
    real = home.root / "real engine data"
    make_engine_home(real)
    home.engine_home.parent.mkdir(parents=True)
    home.engine_home.symlink_to(real)
    before = tree_digest(real)
    run = subprocess.run([str(trako_kovi), "--uninstall-cleanup"], capture_output=True, text=True,
                         env=home.env(), timeout=120)
    assert run.returncode == 0
    assert run.stderr == f"No se limpió {home.engine_home}: es un enlace a otra carpeta\n"
    assert tree_digest(real) == before
