# SPDX-License-Identifier: MIT
"""`trako-kovi --mcp` as real MCP clients see it: raw lines through a shell
pipe, the official TypeScript SDK's Client over StdioClientTransport and the
MCP Inspector CLI, with the tools answered by the headless application
(bridge and job road, no window) over the development engine."""
import json
import os
import re
import subprocess

import pytest

from conftest import HERE, base_path, make_song

MODE_IDS = ["fast", "quality", "max", "two_stems", "quality_vocals", "six", "six_max", "six_premium", "kit_dj",
            "sing"]
UNKNOWN_JOB = "No job `sep-does-not-exist` in this run of the app"
JOB_ID = re.compile(r"sep-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def bare_env(tmp_path):
    (tmp_path / "home").mkdir(exist_ok=True)
    return {"HOME": str(tmp_path / "home"), "PATH": base_path(), "LANG": "C.UTF-8"}


def test_printf_of_three_lines_gives_exactly_three_replies(trako_kovi, tmp_path):
    script = ("printf '%s\\n%s\\n%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' '[1,2]' "
              "'{\"jsonrpc\":\"2.0\",\"id\":2}' | \"$0\" --mcp")
    r = subprocess.run(["sh", "-c", script, str(trako_kovi)], capture_output=True, env=bare_env(tmp_path),
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        '{"jsonrpc":"2.0","id":1,"result":{}}\n'
        '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}\n'
        '{"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}}\n')


def test_invalid_utf8_ends_with_status_1_and_nothing_on_stdout(trako_kovi, tmp_path):
    r = subprocess.run([str(trako_kovi), "--mcp"], input=b'{"id":1,"method":"p\xffing"}\n', capture_output=True,
                       env=bare_env(tmp_path), timeout=30)
    assert r.returncode == 1
    assert r.stdout == b""


PARSE_ERROR = '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}'


@pytest.mark.parametrize("line,reply", [
    # A raw NUL byte is not JSON anywhere; before it stands a valid request
    # that must not be answered as one.
    (b'{"id":4,"method":"ping"}\0junk', PARSE_ERROR),
    (b'{"id":4,"method":"ping"}\0', PARSE_ERROR),
    (b'{"id":4,"method":"pi\0ng"}', PARSE_ERROR),
    (b'\0{"id":4,"method":"ping"}', PARSE_ERROR),
    # The same request without it, and a NUL escaped inside a string.
    (b'{"id":4,"method":"ping"}', '{"jsonrpc":"2.0","id":4,"result":{}}'),
    (b'{"id":4,"method":"pi\\u0000ng"}', '{"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}}'),
], ids=["nul_then_junk", "trailing_nul", "nul_in_method", "leading_nul", "plain", "escaped_nul"])
def test_a_nul_byte_on_a_line_is_a_parse_error(trako_kovi, tmp_path, line, reply):
    r = subprocess.run([str(trako_kovi), "--mcp"], input=line + b"\n", capture_output=True, env=bare_env(tmp_path),
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == reply + "\n"


def test_without_a_home_the_server_says_so_and_ends(trako_kovi):
    r = subprocess.run([str(trako_kovi), "--mcp"], input=b"", capture_output=True, env={"PATH": base_path()},
                       timeout=30)
    assert r.returncode == 1
    assert r.stdout == b""
    assert b"trako-kovi --mcp: no user data folder\n" in r.stderr


def run_sdk(npm_modules, trako_kovi, env, *extra, timeout=120):
    r = subprocess.run(["node", str(HERE / "sdk_client.mjs"), str(npm_modules), str(trako_kovi), *extra],
                       capture_output=True, text=True, env=env, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def check_modes_text(text):
    modes = json.loads(text)["modes"]
    assert [m["id"] for m in modes] == MODE_IDS
    assert all(set(m) == {"id", "name", "stems", "description"} for m in modes)
    assert modes[3]["name"] == "Voz + instrumental" and modes[3]["stems"] == 2


def check_tools(tools):
    assert [t["name"] for t in tools] == ["list_modes", "separate_song", "get_job"]
    assert tools[1]["inputSchema"]["properties"]["mode"]["enum"] == MODE_IDS
    assert tools[1]["inputSchema"]["required"] == ["path", "mode"]
    assert tools[2]["inputSchema"]["required"] == ["job_id"]


def test_sdk_client_handshakes_lists_and_calls(host, npm_modules, trako_kovi):
    out = run_sdk(npm_modules, trako_kovi, host.env())
    assert out["server"] == {"name": "trako-kovi", "title": "TRAKO KOVI DJ", "version": "0.2.2"}
    # The SDK asks for a newer version than the server knows: the server's newest.
    assert out["protocolVersion"] == "2025-06-18"
    assert out["instructions"].startswith("You are the DJ's assistant for TRAKO KOVI DJ")
    check_tools(out["tools"])
    assert out["listModes"]["isError"] is False
    check_modes_text(out["listModes"]["text"])
    assert out["unknownJob"] == {"isError": True, "text": UNKNOWN_JOB}


def inspector(npm_modules, wrapper, env, *args):
    # The CLI tests for "../package.json" from the working folder but loads it
    # from its own; in node_modules that test finds the tools' package.json.
    r = subprocess.run([str(npm_modules / ".bin" / "mcp-inspector-cli"), "--cli", str(wrapper), *args],
                       capture_output=True, text=True, env=env, timeout=120, stdin=subprocess.DEVNULL,
                       cwd=npm_modules)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def test_inspector_cli_handshakes_lists_and_calls(host, npm_modules, trako_kovi, tmp_path):
    # The server behind a wrapper that keeps both directions of the exchange.
    wire_in, wire_out = tmp_path / "in.jsonl", tmp_path / "out.jsonl"
    wrapper = tmp_path / "trako-kovi-mcp"
    wrapper.write_text(f'#!/bin/sh\ntee -a "{wire_in}" | "{trako_kovi}" --mcp | tee -a "{wire_out}"\n')
    wrapper.chmod(0o755)
    env = host.env()

    listed = inspector(npm_modules, wrapper, env, "--method", "tools/list")
    check_tools(listed["tools"])
    modes = inspector(npm_modules, wrapper, env, "--method", "tools/call", "--tool-name", "list_modes")
    assert modes.get("isError") is False
    check_modes_text(modes["content"][0]["text"])
    unknown = inspector(npm_modules, wrapper, env, "--method", "tools/call", "--tool-name", "get_job",
                        "--tool-arg", "job_id=sep-does-not-exist")
    assert unknown["isError"] is True
    assert unknown["content"] == [{"type": "text", "text": UNKNOWN_JOB}]

    asked = [json.loads(line) for line in wire_in.read_text().splitlines() if line.strip()]
    answered = [json.loads(line) for line in wire_out.read_text().splitlines() if line.strip()]
    init = next(m for m in asked if m.get("method") == "initialize")
    reply = next(m for m in answered if m.get("id") == init["id"] and "result" in m)
    assert reply["result"]["serverInfo"]["name"] == "trako-kovi"
    expected = init["params"]["protocolVersion"]
    if expected not in ("2025-06-18", "2025-03-26", "2024-11-05"):
        expected = "2025-06-18"
    assert reply["result"]["protocolVersion"] == expected


def test_sdk_client_separates_a_song_and_follows_the_job(host, npm_modules, trako_kovi, tmp_path):
    song = make_song(host.home / "Music" / "Demo Song.wav")
    out = run_sdk(npm_modules, trako_kovi, host.env(CLIENT_NAME="Claude Code"), str(song), timeout=700)
    assert out["started"]["isError"] is False, out["started"]
    started = json.loads(out["started"]["text"])
    assert JOB_ID.fullmatch(started["job_id"])
    assert started["status"] == "queued" and started["mode"] == "fast"

    job = out["job"]
    assert job["job_id"] == started["job_id"]
    assert job["status"] == "done", (job, host.log.read_text()[-4000:])
    folder = job["output_dir"]
    assert folder.startswith(str(host.jobs_dir))
    assert set(job["stems"]) == {"vocals", "drums", "bass", "other"}
    for stem in job["stems"].values():
        assert os.path.isfile(stem) and os.path.getsize(stem) > 0
    assert os.path.join(folder, "manifest.json") in job["files"]
    with open(os.path.join(folder, "requested-by.json")) as f:
        assert json.load(f)["requester"] == "Claude"
    assert not host.netlog.exists() or host.netlog.read_text() == ""
