# SPDX-License-Identifier: MIT
"""Assistants that ask at the same moment, and assistants that send what no
file system can hold: real `trako-kovi --mcp` processes driven by the
official TypeScript SDK, answered by the headless application over the
development engine."""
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
    # Lines end at "\n" alone: the answers may hold U+0085, which splitlines takes for a line end.
    return json.loads(r.stdout.strip().split("\n")[-1])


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


CONTROL = {"path": "`path` must not contain control characters",
           "output_dir": "`output_dir` must not contain control characters"}
PATH_TOO_LONG = "La ruta de la canción es demasiado larga para este equipo: ningún archivo puede llamarse así. Revisa la ruta."
FOLDER_TOO_LONG = ("El nombre de la carpeta de destino es demasiado largo para este equipo. Elige una carpeta con un "
                   "nombre más corto.")
SONG_TOO_LONG = ("El nombre de la canción es demasiado largo para guardar sus pistas en esa carpeta. Cámbiale el "
                 "nombre por uno más corto o elige otra carpeta.")


def tree(*roots):
    """Every entry below the roots, with its kind, size and modification time."""
    seen = {}
    for root in roots:
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                seen[path] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return seen


def test_paths_no_file_system_can_hold_are_refused_before_anything_is_written(host, npm_modules, trako_kovi):
    music = host.home / "Music"
    song = make_song(music / "Otra.wav")
    (music / "notes.txt").write_text("not a song")
    long_song = make_song(music / ("n" * 240 + ".wav"))
    home = str(host.home)
    deep = home
    while len(deep) < 4200:
        deep += "/" + "p" * 250
    rows = [
        ({"path": str(music / "notes.txt") + "\0.mp3"}, CONTROL["path"]),
        ({"path": str(song), "output_dir": home + "/o3\0/x"}, CONTROL["output_dir"]),
        ({"path": str(music) + "/a\nb.wav"}, CONTROL["path"]),
        ({"path": str(music) + "/a\x1b[2J.wav"}, CONTROL["path"]),
        ({"path": str(music) + "/a\x7f.wav"}, CONTROL["path"]),
        ({"path": str(music) + "/a\u0085.wav"}, CONTROL["path"]),
        ({"path": str(song), "output_dir": home + "/o4\r/x"}, CONTROL["output_dir"]),
        ({"path": str(song), "output_dir": home + "/" + "d" * 300}, FOLDER_TOO_LONG),
        ({"path": str(song), "output_dir": deep}, FOLDER_TOO_LONG),
        ({"path": str(music / ("s" * 300 + ".wav"))}, PATH_TOO_LONG),
        ({"path": str(long_song)}, SONG_TOO_LONG),
        ({"path": str(long_song), "output_dir": home + "/Stems"}, SONG_TOO_LONG),
    ]
    before = tree(host.home, host.engine_home)
    ids_before = progress_job_ids(host)
    calls = [{"name": "separate_song", "arguments": {"mode": "fast", **args}} for args, _ in rows]
    answers = node(npm_modules, "tool_calls.mjs", trako_kovi, json.dumps(calls), env=host.env(), timeout=120)
    assert [a["text"] for a in answers] == [text for _, text in rows]
    assert all(a["isError"] for a in answers)
    assert tree(host.home, host.engine_home) == before
    assert progress_job_ids(host) == ids_before
