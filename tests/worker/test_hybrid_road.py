# SPDX-License-Identifier: MIT
"""The hybrid profiles end to end through the real launcher: tiny BS-RoFormer
and HTDemucs models in the real formats, audio-separator and Demucs as
installed, the network blocked and every attempt recorded."""
import json
import shutil

import pytest
import yaml

from audio_fixtures import ffmpeg, probe, read_samples
from tiny_roformer import ROFORMER_CKPT

pytestmark = pytest.mark.usefixtures("demucs_models")

FOUR = ["vocals", "drums", "bass", "other"]
SIX = ["vocals", "drums", "bass", "guitar", "piano", "other"]
ROFORMER_YAML = ROFORMER_CKPT.removesuffix(".ckpt") + ".yaml"
# The tiny models are far faster on two threads than on a shared machine's all.
FEW_THREADS = {"OMP_NUM_THREADS": "2"}


@pytest.fixture
def song(tmp_path):
    """A 2-second stereo MP3: a tone over quiet noise."""
    path = tmp_path / "in" / "song.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi", "-i",
           "anoisesrc=d=2:a=0.05:seed=3", "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, path)
    return path


@pytest.fixture
def models(separator_models, tmp_path):
    """This test's own models folder (copied: some tests damage it)."""
    folder = tmp_path / "models"
    shutil.copytree(separator_models, folder)
    return folder


def work_folders(job):
    return [p.name for p in job.iterdir() if p.name.startswith("trako-kovi-")] if job.exists() else []


def test_hybrid_profile_gives_roformer_vocals_and_demucs_stems(run_worker, song, models, tmp_path, netlog):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "hybrid",
                     env={"TRAKO_MODELS_DIR": str(models), **FEW_THREADS})
    assert run.status == 0, run.stderr
    events = run.events
    steps = [(e["stage"], e["pct"]) for e in events]
    assert steps[:5] == [("init", 2), ("decode", 8), ("analyze", 10), ("write", 12), ("load", 18)]
    assert events[4] == {"stage": "load", "pct": 18, "message": "Cargando BS-RoFormer en cpu (cach\u00e9 local)",
                         "model": ROFORMER_CKPT, "device": "cpu"}
    assert events[5] == {"stage": "separate", "pct": 40, "message": "Ejecutando BS-RoFormer"}
    demucs_start = next(i for i, e in enumerate(events) if e.get("pct") == 55)
    assert events[demucs_start]["message"] == "Demucs htdemucs_ft sobre instrumental \u00b7 motor cpu"
    assert all(40 <= e["pct"] < 55 for e in events[5:demucs_start])
    assert all(55 <= e["pct"] < 85 for e in events[demucs_start:-2])
    assert events[-2] == {"stage": "write", "pct": 85, "message": "Escribiendo stems h\u00edbridos"}
    assert events[-1]["stage"] == "done" and events[-1]["pct"] == 100
    assert not [e for e in events if "notice" in e]

    manifest = json.loads((job / "manifest.json").read_text())
    assert manifest["stem_order"] == FOUR == list(manifest["stems"])
    assert (manifest["model"], manifest["engine"], manifest["shifts"]) == ("hybrid_roformer", "hybrid", 2)
    assert (manifest["device_used"], manifest["engine_used"]) == ("cpu", "torch")
    assert sorted(p.name for p in (job / "stems").iterdir()) == sorted(f"{s}.wav" for s in FOUR)
    assert sorted(p.name for p in job.iterdir()) == ["manifest.json", "song-original.wav", "stems"]
    assert work_folders(job) == []
    assert not netlog.exists()

    mix, _ = read_samples(job / "song-original.wav")
    for stem in FOUR:
        info = probe(job / "stems" / f"{stem}.wav")["audio"]
        assert (int(info["sample_rate"]), info["channels"]) == (44100, 2)
        assert read_samples(job / "stems" / f"{stem}.wav")[0].shape == mix.shape


def test_six_premium_profile_gives_six_stems(run_worker, song, models, tmp_path, netlog):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "six_premium", "--format", "mp3",
                     env={"TRAKO_MODELS_DIR": str(models), **FEW_THREADS})
    assert run.status == 0, run.stderr
    messages = [e.get("message") for e in run.events]
    assert "Demucs htdemucs_6s 6 stems \u00b7 shifts=2 \u00b7 motor cpu" in messages
    assert run.events[-2] == {"stage": "write", "pct": 85, "message": "Escribiendo stems Multi 6 Premium"}
    manifest = json.loads((job / "manifest.json").read_text())
    assert manifest["stem_order"] == SIX == list(manifest["stems"])
    assert (manifest["model"], manifest["engine"]) == ("hybrid_roformer_6s", "hybrid6")
    assert sorted(p.name for p in (job / "stems").iterdir()) == sorted(f"{s}.mp3" for s in SIX)
    assert all(probe(path)["audio"]["codec_name"] == "mp3" for path in manifest["stems"].values())
    assert not netlog.exists()


def test_deleted_yaml_is_one_named_error_without_a_download(run_worker, song, models, tmp_path, netlog):
    (models / ROFORMER_YAML).unlink()
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "hybrid", env={"TRAKO_MODELS_DIR": str(models)})
    assert run.status == 1
    errors = [e for e in run.events if e["stage"] == "error"]
    assert errors == [run.events[-1]]
    assert errors[0]["error"] == f"Falta el archivo de modelo local {ROFORMER_YAML} en {models}"
    assert not netlog.exists()
    assert not (job / "manifest.json").exists() and work_folders(job) == []
    assert not (models / ROFORMER_YAML).exists() and not (models / "download_checks.json").exists()  # nothing fetched


def test_checkpoint_that_does_not_fit_its_yaml_is_an_error_not_a_silent_exit(run_worker, song, models, tmp_path,
                                                                               netlog):
    # audio-separator answers this with sys.exit(1); the worker must still say why.
    config = yaml.safe_load((models / ROFORMER_YAML).read_text())
    config["model"]["dim"] = 32  # the weights are 16 wide
    (models / ROFORMER_YAML).write_text(yaml.safe_dump(config))
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "six_premium",
                     env={"TRAKO_MODELS_DIR": str(models)})
    assert run.status == 1
    assert run.events[-1]["stage"] == "error"
    assert [e["stage"] for e in run.events].count("error") == 1
    error = run.events[-1]["error"]
    assert error.startswith(f"audio-separator could not load {ROFORMER_CKPT}: RuntimeError: ")
    assert "trace" in run.events[-1]
    assert not netlog.exists()
    assert work_folders(job) == []
