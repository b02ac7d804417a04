# SPDX-License-Identifier: MIT
# A job that an assistant saved in a folder of its choosing, in the History
# of the real window: a real `trako-kovi --mcp` asks the running app to
# separate a song (the development engine's worker on tiny test weights)
# into a folder the page never chose; once it is done the History lists it
# with its requester, and so does the History of the next start.
import json
import os
import subprocess

from conftest import EXE, engine_env, make_song, signed_in_home, wait_until


class Assistant:
    """One `trako-kovi --mcp` process speaking MCP line by line."""

    def __init__(self, home, env):
        run_env = dict(os.environ)
        run_env.pop("XDG_DATA_HOME", None)
        run_env.update(env, HOME=str(home))
        self.process = subprocess.Popen([EXE, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=run_env, text=True)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "Claude Desktop"}})

    def request(self, method, params):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                             "params": params}) + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        assert reply["id"] == self.next_id and "result" in reply, reply
        return reply["result"]

    def call(self, tool, arguments):
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        assert result["isError"] is False, result
        return json.loads(result["content"][0]["text"])

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=15) == 0


def history_dirs(app):
    return app.run("return localStorage.getItem('trako-kovi.history-dirs')")


def test_an_assistant_job_saved_in_its_own_folder_is_in_the_history_now_and_after_a_restart(
        start_app, tiny_models, tmp_path):
    home = signed_in_home(tmp_path / "home")
    env = engine_env(tiny_models, home)
    song = make_song(home / "Música" / "Pedido de IA.wav", seconds=6)
    app = start_app(home=home, extra_env=env)
    app.click("nav.rail button", "^Historial$")
    app.wait_text("Todavía no hay sesiones")

    assistant = Assistant(home, env)
    started = assistant.call("separate_song", {"path": str(song), "mode": "fast", "output_dir": str(home / "stems3")})
    job = wait_until("the job's end", lambda: (
        j := assistant.call("get_job", {"job_id": started["job_id"]}))["status"] in ("done", "failed") and j, 300)
    assistant.close()
    assert job["status"] == "done", job
    assert job["output_dir"].startswith(str(home / "stems3") + "/")
    assert history_dirs(app) in (None, "[]"), "the page chose no folder"

    app.click(".history-head [role=button]", "^Actualizar$")
    app.wait_text("Pedido de IA")
    app.wait_text("Pedido por Claude")

    app.stop()
    app = start_app(home=home, extra_env=env)
    app.click("nav.rail button", "^Historial$")
    app.wait_text("Pedido por Claude")
    assert "Pedido de IA" in app.text()
    entries = app.invoke("list_jobs", {"extraDirs": []})["ok"]
    assert [e["dir"] for e in entries] == [job["output_dir"]]
