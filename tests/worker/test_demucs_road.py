# SPDX-License-Identifier: MIT
"""A song becomes stems: the worker end to end through the real launcher, with
tiny Demucs models in the real formats and the network blocked."""
import json
from pathlib import Path

import numpy as np
import pytest

from audio_fixtures import ffmpeg, probe, read_samples
from conftest import busy_machine
from tiny_models import build_gain_onnx

pytestmark = pytest.mark.usefixtures("demucs_models")

FOUR = ["vocals", "drums", "bass", "other"]
SIX = ["vocals", "drums", "bass", "guitar", "piano", "other"]
GAINS = [0.1, 0.2, 0.3, 0.4]  # drums, bass, other, vocals: the network's output order


@pytest.fixture
def song(tmp_path):
    """A 3-second stereo MP3: a tone over quiet noise."""
    path = tmp_path / "in" / "song.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-f", "lavfi", "-i",
           "anoisesrc=d=3:a=0.05:seed=3", "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, path)
    return path


def work_folders(job):
    return [p.name for p in job.iterdir() if p.name.startswith("trako-kovi-")] if job.exists() else []


def test_fast_profile_turns_a_song_into_four_stems(run_worker, song, tmp_path, netlog):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "fast")
    assert run.status == 0, run.stderr
    events = run.events
    steps = [(e["stage"], e["pct"]) for e in events]
    assert steps[:6] == [("init", 2), ("decode", 8), ("analyze", 10), ("write", 12), ("load", 15),
                         ("separate", 30)]
    assert events[5]["message"] == "Demucs htdemucs (shifts=1) \u00b7 motor cpu"
    progress = [e for e in events[6:-2]]
    assert progress and all(e["stage"] == "separate" and 30 <= e["pct"] <= 75 for e in progress)
    assert progress[-1]["pct"] == 75
    assert steps[-2:] == [("write", 80), ("done", 100)]

    done = events[-1]
    manifest_path = job / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    assert done["manifest"] == str(manifest_path.resolve())
    assert done["stems"] == manifest["stems"]
    assert list(manifest["stems"]) == FOUR == manifest["stem_order"]
    # The song is an A over noise: the key in English, in Spanish and on the Camelot wheel.
    analysis = manifest["analysis"]
    assert done["analysis"] == analysis
    assert list(analysis) == ["bpm", "key", "key_es", "camelot"]
    assert (analysis["key"], analysis["key_es"], analysis["camelot"]) == ("A major", "La mayor", "11B")
    assert (manifest["engine_used"], manifest["engine_fallback"], manifest["device_used"]) == ("torch", False, "cpu")
    assert sorted(p.name for p in (job / "stems").iterdir()) == sorted(f"{s}.wav" for s in FOUR)
    assert sorted(p.name for p in job.iterdir()) == ["manifest.json", "song-original.wav", "stems"]
    assert work_folders(job) == []
    assert not netlog.exists()

    mix, rate = read_samples(job / "song-original.wav")
    assert rate == 44100 and mix.shape[1] == 2
    for stem in FOUR:
        info = probe(job / "stems" / f"{stem}.wav")["audio"]
        assert (int(info["sample_rate"]), info["channels"]) == (44100, 2)
        samples, _ = read_samples(job / "stems" / f"{stem}.wav")
        assert samples.shape == mix.shape  # as long as the input


def test_a_machine_busy_beyond_its_processors_writes_the_stems_a_quiet_one_does(run_worker, song, tmp_path):
    """OpenMP allowed to shrink PyTorch's teams by the load average (as the
    demo engine's interpreter let it) made stems of silence, of noise at full
    scale, or a little off on a busy machine: each stem is now the one a
    quiet machine writes (the same random shift drawn in both)."""
    jobs = {}
    for name, env in (("quiet", {"OMP_DYNAMIC": "false"}), ("busy", busy_machine())):
        jobs[name] = tmp_path / name
        run = run_worker("--input", song, "--out", jobs[name], "--profile", "fast", env=env, seed=1)
        assert run.status == 0, run.stderr
    for stem in FOUR:
        quiet, _ = read_samples(jobs["quiet"] / "stems" / f"{stem}.wav")
        busy, _ = read_samples(jobs["busy"] / "stems" / f"{stem}.wav")
        peak = float(np.abs(quiet).max())
        assert peak > 0.001, f"{stem}: {peak} at most on a quiet machine"
        np.testing.assert_allclose(busy, quiet, rtol=0, atol=1.0 / 32768 + 1e-6, err_msg=stem)  # one 16-bit step


@pytest.mark.parametrize("profile, fmt, stems, codec", [
    ("six", "wav", SIX, "pcm_s16le"),
    ("fast", "mp3", FOUR, "mp3"),
    ("quality", "flac", FOUR, "flac"),  # the four-model bag, two shifts
])
def test_profiles_and_formats(run_worker, song, tmp_path, profile, fmt, stems, codec):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", profile, "--format", fmt)
    assert run.status == 0, run.stderr
    manifest = json.loads((job / "manifest.json").read_text())
    assert manifest["stem_order"] == stems == list(manifest["stems"])
    assert manifest["format"] == fmt
    assert sorted(p.name for p in (job / "stems").iterdir()) == sorted(f"{s}.{fmt}" for s in stems)
    assert all(probe(path)["audio"]["codec_name"] == codec for path in manifest["stems"].values())
    assert (job / f"song-original.{fmt}").is_file()


def test_forced_onnx_runtime_runs_the_exported_network(run_worker, song, tmp_path):
    models = tmp_path / "models"
    build_gain_onnx(models / "onnx" / "htdemucs.onnx", GAINS)
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--engine", "onnx", env={"TRAKO_MODELS_DIR": str(models)})
    assert run.status == 0, run.stderr
    assert "Demucs htdemucs (shifts=1) \u00b7 motor ONNX cpu" in [e.get("message") for e in run.events]
    assert not [e for e in run.events if "notice" in e]
    manifest = json.loads((job / "manifest.json").read_text())
    assert (manifest["engine_used"], manifest["engine_fallback"]) == ("onnx", False)

    mix, _ = read_samples(job / "song-original.wav")
    for stem, gain in zip(["drums", "bass", "other", "vocals"], GAINS):
        samples, _ = read_samples(job / "stems" / f"{stem}.wav")
        np.testing.assert_allclose(samples, gain * mix, atol=1.0 / 32768 + 1e-6)  # one 16-bit step


def test_broken_onnx_network_falls_back_to_pytorch(run_worker, song, tmp_path):
    models = tmp_path / "models"
    (models / "onnx").mkdir(parents=True)
    (models / "onnx" / "htdemucs.onnx").write_bytes(np.random.default_rng(1).bytes(4096))
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--engine", "onnx", env={"TRAKO_MODELS_DIR": str(models)})
    assert run.status == 0, run.stderr
    notices = [e for e in run.events if "notice" in e]
    assert len(notices) == 1
    notice = notices[0]
    assert list(notice) == ["stage", "pct", "message", "notice", "engine", "detail"]
    assert (notice["stage"], notice["pct"], notice["notice"], notice["engine"]) == (
        "separate", 30, "engine_fallback", "torch")
    assert notice["message"] == "El motor ONNX fall\u00f3; sigo con PyTorch"
    assert ": " in notice["detail"] and len(notice["detail"]) <= 300
    after = run.events[run.events.index(notice) + 1]
    assert after["message"] == "Demucs htdemucs (shifts=1) \u00b7 motor cpu"
    manifest = json.loads((job / "manifest.json").read_text())
    assert (manifest["engine_used"], manifest["engine_fallback"]) == ("torch", True)
    assert run.events[-1]["engine_fallback"] is True


# A file of the user's where the stems folder goes stays as it is: the
# stems go into a new folder beside it, which the manifest names.
def test_a_file_in_the_stems_folders_place_stays_and_the_stems_go_beside_it(run_worker, song, tmp_path):
    job = tmp_path / "job"
    job.mkdir()
    (job / "stems").write_text("mine")
    run = run_worker("--input", song, "--out", job)
    assert run.status == 0, run.stderr
    assert (job / "stems").read_text() == "mine"
    manifest = json.loads((job / "manifest.json").read_text())
    assert {Path(p).parent for p in manifest["stems"].values()} == {job / "stems-2"}


@pytest.mark.parametrize("case", ["unsupported input", "missing model"])
def test_failures_end_with_one_error_and_no_work_folder(run_worker, song, tmp_path, netlog, case):
    job = tmp_path / "job"
    env = {}
    if case == "unsupported input":
        song = song.rename(song.with_suffix(".xyz"))
    else:
        env = {"HF_HOME": str(tmp_path / "empty-cache"), "TORCH_HOME": str(tmp_path / "empty-torch")}
    run = run_worker("--input", song, "--out", job, env=env)
    assert run.status == 1
    errors = [e for e in run.events if e["stage"] == "error"]
    assert errors == [run.events[-1]]
    error = errors[0]["error"]
    assert work_folders(job) == []
    assert not (job / "manifest.json").exists()
    assert not netlog.exists()
    if case == "unsupported input":
        assert error == "Unsupported input type: .xyz"
        assert [e["stage"] for e in run.events] == ["init", "error"]
    else:
        assert (job / "song-original.wav").is_file()  # what was exported stays
    if case == "missing model":
        assert "htdemucs" in error and "not installed" in error


@pytest.fixture(scope="module")
def private_hub(tmp_path_factory):
    """A model-hub cache of this module's own holding the tiny htdemucs, which
    a test may damage on a copy."""
    from tiny_models import build_demucs_hub

    return build_demucs_hub(tmp_path_factory.mktemp("hub") / "hf-home", ("htdemucs",))


# A file that is there but does not load is damaged, not missing: the error
# names the file and the cause, never Demucs's legacy checkpoint name, which
# no install provides. Only a file that is really absent is "not installed".
@pytest.mark.parametrize("damage, file, cause", [
    ("truncated_weights", "955717e8.safetensors", "SafetensorError: "),
    ("truncated_yaml", "htdemucs.yaml", "ScannerError: "),
    ("empty_yaml", "htdemucs.yaml", "TypeError: "),
    ("missing_weights", None, None),
])
def test_damaged_model_files_are_named_with_their_cause(run_worker, song, tmp_path, netlog, private_hub, damage, file,
                                                        cause):
    import shutil

    hf_home = shutil.copytree(private_hub, tmp_path / "hf-home")
    [snapshot] = (hf_home / "hub" / "models--adefossez--HTDemucs" / "snapshots").iterdir()
    weights, bag = snapshot / "955717e8.safetensors", snapshot / "htdemucs.yaml"
    if damage == "truncated_weights":
        weights.write_bytes(weights.read_bytes()[:300])
    elif damage == "truncated_yaml":
        bag.write_text(bag.read_text()[:5])
    elif damage == "empty_yaml":
        bag.write_text("")
    else:
        weights.unlink()
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "fast",
                     env={"HF_HOME": str(hf_home), "TORCH_HOME": str(tmp_path / "torch")})
    assert run.status == 1
    errors = [e for e in run.events if e["stage"] == "error"]
    assert errors == [run.events[-1]]
    error = errors[0]["error"]
    assert ".th" not in error
    if file is None:
        assert error == "Demucs model htdemucs is not installed: its files are missing from the local model cache"
    else:
        assert error.startswith(f"Demucs model htdemucs could not be loaded from {snapshot / file}: {cause}"), error
    assert not netlog.exists()
    assert work_folders(job) == []


# A model whose output holds NaN (the time branch's last bias made NaN for
# the drums' left channel, or for every source) gives no sound: the job
# fails naming the sources, and no stem of silence is written and called
# finished.
@pytest.mark.parametrize("channels, named", [([0], "drums"), (list(range(8)), "drums, bass, other, vocals")])
def test_a_model_that_computes_nan_fails_the_job_and_writes_no_stem(run_worker, song, tmp_path, private_hub,
                                                                     channels, named):
    import shutil

    from safetensors import safe_open
    from safetensors.torch import save_file

    hf_home = shutil.copytree(private_hub, tmp_path / "hf-home")
    [snapshot] = (hf_home / "hub" / "models--adefossez--HTDemucs" / "snapshots").iterdir()
    weights = snapshot / "955717e8.safetensors"
    with safe_open(str(weights), "pt") as f:
        metadata = f.metadata()
        state = {key: f.get_tensor(key) for key in f.keys()}
    state["tdecoder.3.conv_tr.bias"][channels] = float("nan")
    save_file(state, str(weights), metadata=metadata)
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "fast",
                     env={"HF_HOME": str(hf_home), "TORCH_HOME": str(tmp_path / "torch")})
    assert run.status == 1, run.stderr
    errors = [e for e in run.events if e["stage"] == "error"]
    assert errors == [run.events[-1]]
    assert errors[0]["error"] == f"Demucs htdemucs computed no sound for {named}: its output holds NaN or infinite values"
    assert "done" not in [e["stage"] for e in run.events]
    assert not (job / "manifest.json").exists()
    assert not (job / "stems").exists()
    assert work_folders(job) == []
