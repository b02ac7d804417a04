# SPDX-License-Identifier: MIT
"""The separation driver in-process: checks before any long work, extraction,
analysis, the full mix, the dispatch to each pipeline, and the clean-up."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from audio_fixtures import ffmpeg, probe, sine_wav
from conftest import WORKER_DIR, worker_env

INITIAL = {"analysis": None, "profile": None, "device_used": None, "device_fallback": False,
           "inference_engine": None, "engine_used": None, "engine_fallback": False}


@pytest.fixture
def song(tmp_path):
    return sine_wav(tmp_path / "in" / "song.wav", seconds=0.5)


@pytest.fixture
def pipelines(unmixer, monkeypatch):
    """Every pipeline replaced by a recorder that also keeps what it saw."""
    calls = []

    def recorder(name):
        def pipeline(*args):
            wav = args[0]
            # The work folder is handed over through its descriptor; its own path is kept.
            calls.append({"name": name, "args": args, "job": dict(unmixer._JOB),
                          "codec": probe(wav)["audio"]["codec_name"], "wav_exists": wav.is_file(),
                          "work": Path(os.path.realpath(wav.parent))})
            return {"vocals": "/x/vocals.wav"}
        return pipeline

    for name in ("separate_demucs", "separate_roformer_only", "separate_hybrid", "separate_hybrid6",
                 "separate_kit_dj", "separate_sing"):
        monkeypatch.setattr(unmixer, name, recorder(name), raising=False)
    for check in ("ensure_kit_dj_models", "ensure_sing_models"):
        monkeypatch.setattr(unmixer, check, lambda check=check: calls.append({"name": check}))
    return calls


def run(unmixer, song, out_dir, engine="demucs", **overrides):
    args = dict(input_path=song, out_dir=out_dir, model="htdemucs", device="cpu", export_format="wav", shifts=2,
                engine=engine, demucs_model="htdemucs_6s", profile="six", inference_engine="torch")
    args.update(overrides)
    return unmixer.separate(**args)


def work_folders(folder):
    return [p for p in folder.iterdir() if p.name.startswith("trako-kovi-")]


@pytest.mark.parametrize("engine, pipeline, tail", [
    ("demucs", "separate_demucs", ("htdemucs", "cpu", "wav", 2)),
    ("anything else", "separate_demucs", ("htdemucs", "cpu", "wav", 2)),
    ("roformer", "separate_roformer_only", ("cpu", "wav")),
    ("hybrid", "separate_hybrid", ("cpu", "wav", 2, "htdemucs_6s")),
    ("hybrid6", "separate_hybrid6", ("cpu", "wav", 2, "htdemucs_6s")),
    ("kit_dj", "separate_kit_dj", ("cpu", "wav", 2, "htdemucs_6s")),
    ("sing", "separate_sing", ("cpu", "wav")),
])
def test_each_engine_reaches_its_pipeline(unmixer, events, pipelines, song, tmp_path, engine, pipeline, tail):
    out_dir = tmp_path / "job"
    assert run(unmixer, song, out_dir, engine) == {"vocals": "/x/vocals.wav"}
    checks = [c["name"] for c in pipelines if c["name"].startswith("ensure")]
    assert checks == {"kit_dj": ["ensure_kit_dj_models"], "sing": ["ensure_sing_models"]}.get(engine, [])
    [call] = [c for c in pipelines if not c["name"].startswith("ensure")]
    assert call["name"] == pipeline
    wav, job_dir, *middle, input_path = call["args"]
    assert (wav.name, job_dir, tuple(middle), input_path) == ("input.wav", out_dir, tail, song)
    work = call["work"]
    assert work.parent == out_dir and work.name.startswith("trako-kovi-") and call["wav_exists"]
    # premium extraction is 32-bit float, every other 16-bit; only the premium profile gets no full mix
    assert call["codec"] == ("pcm_f32le" if engine == "roformer" else "pcm_s16le")
    steps = [(e["stage"], e["pct"]) for e in events]
    expected = [("init", 2), ("decode", 8), ("analyze", 10)] + ([] if engine == "roformer" else [("write", 12)])
    if pipeline == "separate_demucs":
        expected.append(("load", 15))
    assert steps == expected
    assert call["job"]["profile"] == "six" and call["job"]["inference_engine"] == "torch"
    assert call["job"]["analysis"] is not None
    assert (out_dir / "song-original.wav").exists() == (engine != "roformer")
    assert work_folders(out_dir) == []
    assert unmixer._JOB == INITIAL


def test_load_event_names_model_shifts_and_device(unmixer, events, pipelines, song, tmp_path):
    run(unmixer, song, tmp_path / "job", device="mps", shifts=1)
    assert events[-1] == {"stage": "load", "pct": 15, "message": "Cargando Demucs htdemucs (shifts=1) en mps",
                          "device": "mps", "model": "htdemucs", "shifts": 1}


@pytest.mark.parametrize("name, suffix", [
    ("song", "(none)"), ("mix.tar.gz", ".gz"), ("clip.txt", ".txt"),
    # a name that is not UTF-8 (here the byte 0xFF) shows replacement characters
    ("clip.mp\udcff", ".mp\ufffd"),
], ids=["none", "last_suffix", "txt", "not_utf8"])
def test_unsupported_input_type_fails_before_any_work(unmixer, events, pipelines, tmp_path, name, suffix):
    path = tmp_path / name
    path.write_bytes(b"x")
    out_dir = tmp_path / "job"
    with pytest.raises(RuntimeError) as err:
        run(unmixer, path, out_dir)
    assert str(err.value) == f"Unsupported input type: {suffix}"
    assert [e["stage"] for e in events] == ["init"]
    assert out_dir.is_dir() and work_folders(out_dir) == []
    assert unmixer._JOB["profile"] == "six"  # start values stay: the process ends right after


def test_upper_case_suffix_is_accepted(unmixer, events, pipelines, tmp_path):
    song = sine_wav(tmp_path / "Song.WAV", seconds=0.3)
    run(unmixer, song, tmp_path / "job")
    assert pipelines[-1]["name"] == "separate_demucs"


def test_missing_kit_models_fail_right_after_init(unmixer, events, tmp_path, song, monkeypatch):
    monkeypatch.setattr(unmixer, "MODELS_DIR", tmp_path / "no-models")
    with pytest.raises(RuntimeError) as err:
        run(unmixer, song, tmp_path / "job", engine="kit_dj")
    with pytest.raises(RuntimeError) as expected:
        unmixer.ensure_kit_dj_models()
    assert str(err.value) == str(expected.value)
    assert [e["stage"] for e in events] == ["init"]
    assert work_folders(tmp_path / "job") == []


def test_pipeline_failure_removes_the_work_folder_and_resets_the_job(unmixer, events, pipelines, song, tmp_path,
                                                                      monkeypatch):
    def broken(*args):
        (args[0].parent / "scratch.wav").write_bytes(b"partial")
        raise KeyError("stem")

    monkeypatch.setattr(unmixer, "separate_demucs", broken)
    out_dir = tmp_path / "job"
    with pytest.raises(KeyError):
        run(unmixer, song, out_dir)
    assert work_folders(out_dir) == []
    assert (out_dir / "song-original.wav").is_file()
    assert unmixer._JOB == INITIAL


def test_missing_analysis_is_skipped_and_the_job_goes_on(unmixer, events, pipelines, song, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "analysis", None)
    run(unmixer, song, tmp_path / "job")
    analyze = [e for e in events if e["stage"] == "analyze"]
    assert [e["pct"] for e in analyze] == [10, 10]
    assert analyze[1]["message"].startswith("An\u00e1lisis de BPM/tonalidad omitido: ")
    assert "analysis" in analyze[1]["message"][len("An\u00e1lisis de BPM/tonalidad omitido: "):]
    assert pipelines[-1]["job"]["analysis"] is None


def test_interrupts_pass_through_the_analysis(unmixer, events, song, monkeypatch):
    import types

    fake = types.ModuleType("analysis")

    def analyze(path):
        raise KeyboardInterrupt

    fake.analyze = analyze
    monkeypatch.setitem(sys.modules, "analysis", fake)
    with pytest.raises(KeyboardInterrupt):
        unmixer.run_analysis(song)
    assert len(events) == 1


def test_real_job_in_process_writes_its_manifest(unmixer, events, demucs_models, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "analysis", None)
    song = sine_wav(tmp_path / "tone.wav", seconds=1.0)
    out_dir = tmp_path / "job"
    stems = unmixer.separate(input_path=song, out_dir=out_dir, model="htdemucs", device="cpu",
                             export_format="wav", shifts=1, engine="demucs")
    manifest = json.loads((out_dir / "manifest.json").read_text())
    assert manifest["stems"] == stems and manifest["analysis"] is None
    assert "profile" not in manifest  # no --profile: the key is left out
    assert events[-1]["stage"] == "done" and unmixer._JOB == INITIAL


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def tone(path):
    """A short tone in the format the name's suffix says."""
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-ac", 2, path)
    return path


# FFmpeg overwrites its output without asking: a job whose input is one of its
# own outputs (a stem of an earlier job in the same folder, or a hard link to
# one) is refused before anything is written.
@pytest.mark.parametrize("where, fmt, linked", [
    ("stems/vocals.mp3", "mp3", False),
    ("stems/drums.wav", "flac", False),  # the WAV that pipelines keep in stems/ before converting
    ("stems/bass.flac", "FLAC", True),
    ("song-original.wav", "wav", True),  # the full mix
])
def test_an_input_that_the_job_would_overwrite_is_refused(unmixer, job, events, pipelines, tmp_path, where, fmt,
                                                           linked):
    out_dir = tmp_path / "job"
    target = tone(out_dir / where)
    song = target
    if linked:
        song = tmp_path / "in" / "song.wav"
        song.parent.mkdir()
        song.hardlink_to(target)
    before, content = listing(out_dir), song.read_bytes()
    with pytest.raises(RuntimeError) as err:
        run(unmixer, song, out_dir, export_format=fmt)
    assert str(err.value) == f"The job would overwrite its own input file {target}: choose another output folder"
    assert [e["stage"] for e in events] == ["init"]
    assert listing(out_dir) == before and song.read_bytes() == content
    assert pipelines == []


def test_an_earlier_stem_in_another_format_is_a_valid_input(unmixer, job, events, pipelines, tmp_path):
    out_dir = tmp_path / "job"
    song = tone(out_dir / "stems" / "vocals.mp3")
    run(unmixer, song, out_dir, export_format="wav")
    assert pipelines[-1]["name"] == "separate_demucs"


# A job folder that already holds a manifest.json is not this job's: the
# manifest is someone else's (an earlier job's, or put there by another
# user), so the job is refused before anything is written and it stays.
def test_a_folder_that_holds_a_manifest_is_refused_and_the_manifest_kept(unmixer, job, events, pipelines, song,
                                                                         tmp_path):
    out_dir = tmp_path / "job"
    out_dir.mkdir()
    (out_dir / "manifest.json").write_text('{"stems": {}}')
    with pytest.raises(RuntimeError, match="ya tiene un manifest.json que no es de este trabajo"):
        run(unmixer, song, out_dir)
    assert listing(out_dir) == ["manifest.json"]
    assert (out_dir / "manifest.json").read_text() == '{"stems": {}}'
    assert pipelines == []


# --- the work folder the app made for the job ---------------------------------------

@pytest.mark.parametrize("given", ["in_the_job", "a_link", "elsewhere", "missing", "a_file"])
def test_the_app_made_work_folder_is_used_only_when_it_lies_in_the_job_folder(unmixer, events, pipelines, song,
                                                                              tmp_path, monkeypatch, given):
    out_dir = tmp_path / "job"
    out_dir.mkdir()
    elsewhere = tmp_path / "trako-kovi-elsewher"
    elsewhere.mkdir()
    work = out_dir / "trako-kovi-ab_12cd3"
    if given == "in_the_job":
        work.mkdir(mode=0o700)  # private, as the app makes it
    elif given == "a_link":
        work.symlink_to(elsewhere)
    elif given == "elsewhere":
        work = elsewhere
    elif given == "a_file":
        work.write_text("mine")
    monkeypatch.setenv("TRAKO_WORK_DIR", str(work))
    run(unmixer, song, out_dir)
    [call] = [c for c in pipelines if c["name"] == "separate_demucs"]
    used = call["work"]
    assert (used == work) == (given == "in_the_job"), used
    assert used.parent == out_dir and used.name.startswith("trako-kovi-")
    # The folder it used goes; anything it did not use stays as it was.
    assert not used.exists()
    assert elsewhere.is_dir()
    assert work.is_symlink() == (given == "a_link")
    assert (given != "a_file") or work.read_text() == "mine"


# --- the work folder's removal stays on its own file system -----------------------

def test_the_work_folder_goes_whole_and_a_link_in_it_is_removed_not_followed(unmixer, events, pipelines, song,
                                                                             tmp_path, monkeypatch):
    users = tmp_path / "Música" / "set"
    users.mkdir(parents=True)
    (users / "pista.wav").write_text("mine")

    def pipeline(*args):
        work = args[0].parent
        (work / "deep" / "er").mkdir(parents=True)
        (work / "deep" / "er" / "x.wav").write_bytes(b"x")
        (work / "to-users").symlink_to(users)
        (work / "deep" / "to-file").symlink_to(users / "pista.wav")
        return {}

    monkeypatch.setattr(unmixer, "separate_demucs", pipeline)
    run(unmixer, song, tmp_path / "job")
    assert work_folders(tmp_path / "job") == []
    assert (users / "pista.wav").read_text() == "mine"


# Run in a child with a mount namespace of its own: the pipeline bind-mounts
# a folder of the user's into the work folder, as something on the machine
# might while a job runs; the driver's clean-up must leave what is mounted.
MOUNT_CHILD = r"""
import json, os, subprocess, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import unmixer
song, out, users = map(Path, sys.argv[2:5])
seen = {}
def pipeline(wav, *args):
    work = Path(os.path.realpath(wav.parent))
    seen["work"] = str(work)
    (work / "montado").mkdir()
    subprocess.run(["mount", "--bind", str(users), str(work / "montado")], check=True)
    return {}
unmixer.separate_demucs = pipeline
unmixer.separate(input_path=song, out_dir=out, model="htdemucs", device="cpu", export_format="wav", shifts=1,
                 engine="demucs", profile="fast")
work = Path(seen["work"])
report = {"work_left": sorted(p.name for p in work.iterdir()) if work.exists() else None,
          "mounted_file": (work / "montado" / "pista.wav").read_text() if work.exists() else None}
subprocess.run(["umount", str(work / "montado")], check=True)
print("REPORT " + json.dumps(report), flush=True)
"""


def private_mount_namespace():
    """The unshare prefix that gives a child a mount namespace of its own
    (directly, else mapped to root in a user namespace), or why none."""
    why = []
    for flags in (["--mount"], ["--map-root-user", "--mount"]):
        prefix = ["unshare", *flags, "--propagation", "private"]
        try:
            r = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=30)
        except OSError as e:
            return None, f"no unshare: {e}"
        if r.returncode == 0:
            return prefix, ""
        why.append(r.stderr.strip())
    return None, "no private mount namespace: " + "; ".join(why)


def test_a_folder_mounted_in_the_work_folder_keeps_its_files(song, tmp_path):
    prefix, why = private_mount_namespace()
    if prefix is None:
        pytest.skip(why)
    users = tmp_path / "Música" / "set"
    users.mkdir(parents=True)
    (users / "pista.wav").write_text("mine")
    r = subprocess.run([*prefix, sys.executable, "-X", "utf8", "-c", MOUNT_CHILD, str(WORKER_DIR), str(song),
                        str(tmp_path / "job"), str(users)],
                       capture_output=True, text=True, timeout=300, env=worker_env())
    reports = [line[len("REPORT "):] for line in r.stdout.splitlines() if line.startswith("REPORT ")]
    assert r.returncode == 0 and reports, r.stderr[-3000:]
    report = json.loads(reports[-1])
    # The work folder's own files went; the mount point stayed, with its files.
    assert report == {"work_left": ["montado"], "mounted_file": "mine"}
    assert (users / "pista.wav").read_text() == "mine"
