# SPDX-License-Identifier: MIT
"""Assistants that ask at the same moment: real `trako-kovi --mcp` processes
driven by the official TypeScript SDK, answered by the headless application
over the development engine."""
import json
import os
import re
import subprocess

from conftest import HERE, make_song

BUSY = "Ya hay una separación en curso. Espera a que termine."
JOB_ID = re.compile(r"sep-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def node(npm_modules, script, *args, env, timeout):
    r = subprocess.run(["node", str(HERE / script), str(npm_modules), *map(str, args)], capture_output=True,
                       text=True, env=env, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def progress_job_ids(host):
    ids = set()
    for line in host.log.read_text(errors="replace").splitlines():
        if line.startswith("event separation-progress "):
            ids.add(json.loads(line[len("event separation-progress "):])["jobId"])
    return ids


def test_eight_assistants_at_once_get_one_job_and_seven_busy_answers(host, npm_modules, trako_kovi):
    song = make_song(host.home / "Music" / "Six Seconds.wav", seconds=6)
    out_dir = host.home / "Stems"
    ids_before = progress_job_ids(host)
    arguments = {"path": str(song), "mode": "fast", "output_dir": str(out_dir)}
    out = node(npm_modules, "race_clients.mjs", trako_kovi, 8, json.dumps(arguments), env=host.env(), timeout=700)

    answers = out["answers"]
    assert len(answers) == 8
    started = [a for a in answers if not a["isError"]]
    refused = [a for a in answers if a["isError"]]
    assert len(started) == 1, answers
    assert [a["text"] for a in refused] == [BUSY] * 7, answers
    job_id = json.loads(started[0]["text"])["job_id"]
    assert JOB_ID.fullmatch(job_id)

    job = out["job"]
    assert job["job_id"] == job_id
    assert job["status"] == "done", (job, host.log.read_text()[-4000:])
    # The refused calls registered nothing and announced nothing: one new job
    # in the events, one folder in the chosen folder.
    assert progress_job_ids(host) - ids_before == {job_id}
    assert [p.name for p in out_dir.iterdir()] == [os.path.basename(job["output_dir"])]
    with open(os.path.join(job["output_dir"], "requested-by.json")) as f:
        assert json.load(f)["requester"] == started[0]["client"]

