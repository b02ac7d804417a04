# SPDX-License-Identifier: MIT
# A separation whose output folder fills up, in the real window with the
# development engine's worker on tiny test weights: the folder is a small
# tmpfs (in a mount namespace of its own, tests/pyhelpers/small_disk.py)
# filled so that the disk runs out as the worker copies the song, as it
# writes the stems, and as it writes the manifest. Each time the job fails
# and nothing of it is left in the folder but a file the user moved into it
# while it ran (its only copy), which stays with the folder that holds it;
# once space is freed the next separation finishes.
import json
import os
import time

import pytest

from conftest import SHELL, engine_env, make_song, signed_in_home, wait_until
from small_disk import SmallDisk

PAGE = 4096
SECONDS = 6


def pages(size):
    return -(-size // PAGE)


@pytest.fixture
def disk(tmp_path):
    d = SmallDisk(tmp_path / "salida", 64 << 20)
    yield d
    d.stop()


def listen(app):
    assert app.run(f"globalThis.__progress = []; await {SHELL}.listen('separation-progress', "
                   "(p) => globalThis.__progress.push(p)); return true;") is True


def separate(app, song, out):
    """Starts a separation into `out` as the page does; its folder."""
    assert app.run("globalThis.__progress = []; return true;") is True
    answer = app.invoke("start_separation", {"request": {"input": str(song), "outputDir": str(out),
                                                          "profile": "fast", "model": "htdemucs",
                                                          "format": "wav", "device": "cpu", "shifts": 1}})
    assert "ok" in answer, answer
    return answer["ok"]


def final_event(app, timeout=240):
    def final():
        events = app.run("return globalThis.__progress")
        return next((e for e in events if e["stage"] in ("finished", "error", "cancelled")), None)
    return wait_until("the job's end", final, timeout, detail=lambda: app.run("return globalThis.__progress")[-3:])


def stages(app):
    return [(e["stage"], e["pct"]) for e in app.run("return globalThis.__progress")]


def test_a_disk_that_fills_during_a_separation_keeps_nothing_of_it(start_app, tiny_models, disk, tmp_path):
    home = signed_in_home(tmp_path / "home")
    app = start_app(home=home, extra_env=engine_env(tiny_models, home), wrap=disk.wrap())
    song = make_song(tmp_path / "music" / "Corta.mp3", seconds=SECONDS)
    out = disk.at
    # The user's own file on the same disk, moved into each failing job's
    # folder while it runs (a move there takes no room).
    mine = disk.view(out / "Mi única copia.mp3")
    mine.write_bytes(b"ID3 mine")
    listen(app)

    # A first job, with room: how much each of its files takes.
    folder = separate(app, song, out)
    assert final_event(app)["stage"] == "finished", stages(app)
    job = disk.view(folder)
    manifest = json.loads((job / "manifest.json").read_text())
    original = pages((job / "Corta-original.wav").stat().st_size)
    stems = {name: (job / "stems" / f"{name}.wav").stat().st_size for name in manifest["stems"]}
    assert len(stems) == 4
    assert app.invoke("delete_job", {"dir": folder, "extraDirs": [str(out)]}) == {"ok": None}
    assert disk.listing() == [mine.name]

    # The app marks the job's folder (one page, the marker naming the run);
    # the worker decodes the song into its scratch folder (as large as the
    # copy), copies it, writes the stems one by one, then the manifest (one
    # page). Free space for: the marker, the decoded song and half the copy;
    # those, the copy and one stem and a half; everything but the manifest.
    stem_pages = [pages(size) for size in stems.values()]
    marker = 1
    cases = {"the copy of the song": marker + original + original // 2,
             "the stems": marker + 2 * original + stem_pages[0] + stem_pages[1] // 2,
             "the manifest": marker + 2 * original + sum(stem_pages)}
    for where, room in cases.items():
        disk.fill(room * PAGE)
        folder = separate(app, song, out)
        job = disk.view(folder)
        os.rename(mine, job / mine.name)
        # Watched while the worker runs: the largest set of complete stems seen.
        complete = set()
        while not any(e["stage"] in ("finished", "error") for e in app.run("return globalThis.__progress")):
            for name, size in stems.items():
                try:
                    if (job / "stems" / f"{name}.wav").stat().st_size == size:
                        complete.add(name)
                except OSError:
                    pass
            time.sleep(0.01)
        final = final_event(app)
        assert final["stage"] == "error", (where, stages(app))
        seen = stages(app)
        if where == "the copy of the song":
            assert ("write", 12) in seen and not any(s == "load" for s, _ in seen), seen
        else:
            assert ("write", 80) in seen, (where, seen)
        if where == "the manifest":
            assert complete == set(stems), f"the disk filled before the manifest: {sorted(complete)}"
        # The run's files are gone; the user's stays, and with it the folder, as the job's end says.
        assert final["error"].startswith("No queda espacio en el disco de la carpeta"), final
        assert final["error"].endswith(f". Se ha conservado la carpeta «{folder}» porque contiene otros archivos."), final
        assert disk.listing() == [folder.rsplit("/", 1)[-1]], (where, disk.listing())
        assert sorted(p.name for p in job.iterdir()) == [mine.name], (where, sorted(job.iterdir()))
        assert (job / mine.name).read_bytes() == b"ID3 mine"
        assert not app.invoke("list_jobs", {"extraDirs": [str(out)]})["ok"]
        # The user takes their file back out; the folder, empty, goes too.
        os.rename(job / mine.name, mine)
        job.rmdir()

    # Space freed: the next separation finishes.
    disk.unfill()
    records = json.loads((app.data_dir / "account.json").read_text())["recent_jobs"]
    folder = separate(app, song, out)
    assert final_event(app)["stage"] == "finished", stages(app)
    assert disk.listing() == sorted([folder.rsplit("/", 1)[-1], mine.name])
    assert sorted(json.loads((disk.view(folder) / "manifest.json").read_text())["stems"]) == sorted(stems)
    assert [e["dir"] for e in app.invoke("list_jobs", {"extraDirs": [str(out)]})["ok"]] == [folder]
    # A finished job's record is saved after its last event.
    recent = wait_until("the last job's record", lambda: (r := json.loads(
        (app.data_dir / "account.json").read_text())["recent_jobs"]) != records and r, 30)
    assert [r["ok"] for r in recent[-5:]] == [True, False, False, False, True], recent
