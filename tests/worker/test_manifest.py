# SPDX-License-Identifier: MIT
"""manifest.json and the `done` event that close a job."""
import contextlib
import io
import json
import sys
import types

import pytest

MANIFEST_KEYS = ["input", "model", "engine", "shifts", "device", "device_used", "device_name", "device_fallback",
                 "engine_used", "engine_fallback", "format", "stem_order", "stems", "offline"]
DONE_KEYS = ["stage", "pct", "message", "stems", "manifest", "analysis", "device_used", "device_name",
             "device_fallback", "engine_used", "engine_fallback"]
ANALYSIS = {"bpm": 127.9, "key": "A minor", "bpm_confidence": 0.8}


@pytest.fixture(autouse=True)
def hwpicker(monkeypatch):
    module = types.ModuleType("hwpicker")
    module.device_display_name = {"cuda": "NVIDIA GeForce RTX 4070", "cpu": "Intel Core i7", "mps": "Apple GPU (MPS)"}.get
    monkeypatch.setitem(sys.modules, "hwpicker", module)


@pytest.fixture
def job(unmixer, monkeypatch):
    def set_job(**members):
        assert set(members) <= set(unmixer._JOB)
        for key, value in members.items():
            monkeypatch.setitem(unmixer._JOB, key, value)

    set_job(analysis=None, profile=None, device_used=None, device_fallback=False, inference_engine=None,
            engine_used=None, engine_fallback=False)
    return set_job


@pytest.fixture
def finish(unmixer, tmp_path):
    """Runs write_manifest_and_done for a job folder with a Demucs-like set of arguments."""
    out_dir = tmp_path / "job"
    (out_dir / "stems").mkdir(parents=True)
    song = tmp_path / "song.mp3"
    song.write_bytes(b"")

    def run(**overrides):
        exported = {name: str(out_dir / "stems" / f"{name}.mp3") for name in ("other", "vocals", "drums", "bass")}
        for size, path in enumerate(exported.values(), start=1):
            with open(path, "wb") as f:
                f.write(b"x" * 100 * size)
        kwargs = dict(input_path=song, out_dir=out_dir, model="htdemucs_ft", device="cuda", export_format="mp3",
                      shifts=2, exported=exported, stem_names=["vocals", "drums", "bass", "other"],
                      engine="demucs")
        kwargs.update(overrides)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            result = unmixer.write_manifest_and_done(**kwargs)
        raw = (out_dir / "manifest.json").read_bytes()
        return {"result": result, "kwargs": kwargs, "raw": raw, "manifest": json.loads(raw),
                "events": [json.loads(line) for line in out.getvalue().splitlines()]}

    run.out_dir = out_dir
    run.song = song
    return run


def test_demucs_job_manifest_and_done_line(finish, job):
    job(analysis=ANALYSIS, profile="quality", device_used="cuda", engine_used="torch")
    run = finish()
    manifest = run["manifest"]
    assert list(manifest) == MANIFEST_KEYS + ["profile", "analysis", "stem_sizes"]  # 17 keys
    assert manifest == {
        "input": str(finish.song.resolve()), "model": "htdemucs_ft", "engine": "demucs", "shifts": 2,
        "device": "cuda", "device_used": "cuda", "device_name": "NVIDIA GeForce RTX 4070",
        "device_fallback": False, "engine_used": "torch", "engine_fallback": False, "format": "mp3",
        "stem_order": ["vocals", "drums", "bass", "other"], "stems": run["kwargs"]["exported"], "offline": True,
        "profile": "quality", "analysis": ANALYSIS,
        "stem_sizes": {"other": 100, "vocals": 200, "drums": 300, "bass": 400}}
    assert list(manifest["stems"]) == ["other", "vocals", "drums", "bass"]  # export order kept
    assert run["result"] is run["kwargs"]["exported"]

    (done,) = run["events"]
    assert list(done) == DONE_KEYS
    assert done["stage"] == "done" and done["pct"] == 100 and done["message"] == "Separaci\u00f3n completada"
    assert done["manifest"] == str((finish.out_dir / "manifest.json").resolve())
    for key in ("stems", "analysis", "device_used", "device_name", "device_fallback", "engine_used",
                "engine_fallback"):
        assert done[key] == manifest[key]


def test_manifest_file_is_pretty_pure_ascii_without_final_line_break(finish, job, tmp_path):
    job(analysis={"key": "Fa\u266f mayor", "bpm": 90})
    song = tmp_path / "Canci\u00f3n \U0001f3b5.mp3"
    song.write_bytes(b"")
    run = finish(input_path=song)
    raw = run["raw"]
    assert max(raw) < 128
    assert not raw.endswith(b"\n")
    assert b'"input": "' + str(tmp_path).encode() + b'/Canci\\u00f3n \\ud83c\\udfb5.mp3"' in raw
    assert raw.decode("ascii") == json.dumps(run["manifest"], indent=2)  # the standard indented layout


def test_premium_job_adds_quality_settings_and_reports_its_device(finish, job):
    job(profile="roformer")
    settings = {"device": "cuda", "precision": "fp16 autocast", "overlap": 4, "lossless_output": True,
                "output_bit_depth": 24}
    run = finish(model="bs_roformer", engine="roformer", shifts=1, export_format="WAV",
                 quality_settings=settings, device_used="mps", stem_names=["vocals", "instrumental"])
    manifest = run["manifest"]
    assert list(manifest) == MANIFEST_KEYS + ["quality_settings", "profile", "analysis", "stem_sizes"]
    assert manifest["quality_settings"] == settings
    assert (manifest["device_used"], manifest["device_name"]) == ("mps", "Apple GPU (MPS)")
    assert manifest["format"] == "WAV"  # as passed
    assert manifest["analysis"] is None


def test_sing_job_adds_the_sing_track(finish, job):
    job(profile="sing")
    track = str(finish.out_dir / "song-para-cantar.mp3")
    run = finish(model="sing", engine="sing", shifts=1, sing_track=track)
    assert list(run["manifest"]) == MANIFEST_KEYS + ["profile", "analysis", "sing_track", "stem_sizes"]
    (done,) = run["events"]
    assert list(done) == DONE_KEYS + ["sing_track"]  # 12 keys
    assert done["sing_track"] == run["manifest"]["sing_track"] == track


@pytest.mark.parametrize("state, expected", [
    ({}, {"device_used": "cuda", "device_fallback": False, "engine_used": "torch", "engine_fallback": False}),
    ({"device_used": "cpu", "device_fallback": True, "engine_used": "torch", "engine_fallback": True},
     {"device_used": "cpu", "device_fallback": True, "engine_used": "torch", "engine_fallback": True}),
    ({"engine_used": "onnx", "device_fallback": 1}, {"engine_used": "onnx", "device_fallback": True}),
    ({"engine_used": ""}, {"engine_used": "torch"}),
])
def test_job_state_reaches_the_manifest(finish, job, state, expected):
    job(**state)
    manifest = finish()["manifest"]
    assert "profile" not in manifest  # no --profile
    assert manifest["analysis"] is None
    assert {key: manifest[key] for key in expected} == expected


def test_device_name_falls_back_to_the_id(finish, job, monkeypatch):
    monkeypatch.setitem(sys.modules, "hwpicker", None)
    manifest = finish(device="directml")["manifest"]
    assert (manifest["device_used"], manifest["device_name"]) == ("cpu", "cpu")


# The manifest is made new: an entry already under its name (an earlier
# job's manifest, a folder, a link to a file of the user's) is never replaced
# or written through; the write fails naming it, no done event goes out and
# no temporary file stays.
@pytest.mark.parametrize("planted", ["file", "folder", "link"])
def test_an_entry_under_the_manifests_name_is_never_replaced(unmixer, finish, job, tmp_path, planted):
    target = finish.out_dir / "manifest.json"
    users = tmp_path / "mi-set.txt"
    users.write_text("mine")
    if planted == "file":
        target.write_text("{\"old\": true}\n")
    elif planted == "folder":
        target.mkdir()
    else:
        target.symlink_to(users)
    before = sorted(p.name for p in finish.out_dir.iterdir())
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(FileExistsError) as caught:
        unmixer.write_manifest_and_done(input_path=finish.song, out_dir=finish.out_dir, model="m", device="cpu",
                                        export_format="wav", shifts=1, exported={}, stem_names=[], engine="demucs")
    assert caught.value.filename == str(target)
    assert out.getvalue() == ""
    assert sorted(p.name for p in finish.out_dir.iterdir()) == before
    assert users.read_text() == "mine"
    assert planted != "file" or target.read_text() == "{\"old\": true}\n"


def test_a_value_that_is_not_json_fails_before_anything_is_written(unmixer, finish, job):
    with pytest.raises(TypeError):
        finish(quality_settings={"path": finish.out_dir})
    assert not (finish.out_dir / "manifest.json").exists()


def test_arguments_are_keyword_only(unmixer):
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 2 were given"):
        unmixer.write_manifest_and_done("a", "b")


def test_a_missing_argument_is_named(unmixer, tmp_path):
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'engine'$"):
        unmixer.write_manifest_and_done(input_path=tmp_path, out_dir=tmp_path, model="m", device="cpu",
                                        export_format="wav", shifts=1, exported={}, stem_names=[])
    with pytest.raises(TypeError, match=r"missing 8 required keyword-only arguments: 'out_dir', 'model', "):
        unmixer.write_manifest_and_done(input_path=tmp_path)


def test_an_unknown_argument_is_refused(unmixer, tmp_path):
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'stems'"):
        unmixer.write_manifest_and_done(input_path=tmp_path, out_dir=tmp_path, model="m", device="cpu",
                                        export_format="wav", shifts=1, exported={}, stem_names=[], engine="e",
                                        stems={})
    assert not (tmp_path / "manifest.json").exists()
