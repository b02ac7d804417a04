# SPDX-License-Identifier: MIT
"""The premium two-stem profile: end to end through the launcher with a tiny
BS-RoFormer checkpoint, and the pipeline's own rules in-process."""
import json

import pytest

from audio_fixtures import ffmpeg, probe, read_samples
from tiny_roformer import ROFORMER_CKPT, build_tiny_roformer

SETTINGS_KEYS = ["profile", "checkpoint", "precision", "overlap_windows", "chunk_samples", "sample_rate", "device",
                 "shared_gain", "lossless_output", "output_bit_depth"]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    build_tiny_roformer(folder)
    return folder


@pytest.fixture
def song(tmp_path):
    path = tmp_path / "in" / "live.set.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-f", "lavfi", "-i", "anoisesrc=d=2:a=0.1:seed=2",
           "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, path)
    return path


@pytest.mark.parametrize("fmt, codec, bits", [("wav", "pcm_s24le", 24), ("flac", "flac", 24), ("mp3", "mp3", None)])
def test_roformer_profile_end_to_end(run_worker, models, song, tmp_path, netlog, fmt, codec, bits):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "roformer", "--format", fmt,
                     env={"TRAKO_MODELS_DIR": str(models)})
    assert run.status == 0, run.stderr
    stages = [(e["stage"], e["pct"]) for e in run.events]
    assert stages[:4] == [("init", 2), ("decode", 8), ("analyze", 10), ("load", 18)]
    assert ("write", 12) not in stages  # no full-mix copy for this profile
    assert stages[-2:] == [("write", 85), ("done", 100)]
    assert run.events[-2]["message"] == "Escribiendo voz e instrumental Premium"

    assert sorted(p.name for p in job.iterdir()) == ["manifest.json", "stems"]
    assert sorted(p.name for p in (job / "stems").iterdir()) == [f"instrumental.{fmt}", f"vocals.{fmt}"]
    manifest = json.loads((job / "manifest.json").read_text())
    assert (manifest["model"], manifest["shifts"], manifest["engine"]) == ("bs_roformer", 1, "roformer")
    assert manifest["stem_order"] == ["vocals", "instrumental"] == list(manifest["stems"])
    settings = manifest["quality_settings"]
    assert list(settings) == SETTINGS_KEYS
    assert (settings["checkpoint"], settings["device"], settings["lossless_output"], settings["output_bit_depth"]) == (
        ROFORMER_CKPT, "cpu", bits is not None, bits)
    assert manifest["device_used"] == "cpu" and manifest["device_fallback"] is False

    mix_len = None
    for path in manifest["stems"].values():
        info = probe(path)["audio"]
        assert info["codec_name"] == codec and int(info["sample_rate"]) == 44100 and info["channels"] == 2
        if fmt == "wav":
            samples, _ = read_samples(path)
            mix_len = mix_len or len(samples)
            assert len(samples) == mix_len
        if fmt == "mp3":
            assert int(info["bit_rate"]) == 320000
    if fmt == "flac":
        assert probe(manifest["stems"]["vocals"])["audio"]["sample_fmt"] == "s32"
    assert not netlog.exists()


@pytest.mark.parametrize("damage, text", [
    ("yaml", "Voz + Instrumental Premium necesita el modelo BS-RoFormer y su configuraci\u00f3n locales."),
    ("mismatch", "Could not load the checkpoint " + ROFORMER_CKPT),
    # audio-separator exits while handling the load error; that error is the cause shown
    ("truncated", f"Could not load the checkpoint {ROFORMER_CKPT}: RuntimeError: "),
])
def test_broken_premium_model_is_one_error_event(run_worker, song, tmp_path, netlog, damage, text):
    models = tmp_path / "models"
    checkpoint = build_tiny_roformer(models)
    config = checkpoint.with_suffix(".yaml")
    if damage == "yaml":
        config.unlink()
    elif damage == "truncated":
        checkpoint.write_bytes(checkpoint.read_bytes()[:100])
    else:
        config.write_text(config.read_text().replace("dim: 16", "dim: 32"))  # weights saved from a 16-wide model
    run = run_worker("--input", song, "--out", tmp_path / "job", "--profile", "roformer",
                     env={"TRAKO_MODELS_DIR": str(models)})
    assert run.status == 1
    assert run.events[-1]["stage"] == "error" and run.events[-1]["error"].startswith(text)
    assert [e["stage"] for e in run.events].count("error") == 1
    assert not netlog.exists()
    assert not [p for p in (tmp_path / "job").iterdir() if p.name.startswith("trako-kovi-")]


# In-process: the renderer replaced by one that reports where it really ran.
@pytest.fixture
def renderer(unmixer, monkeypatch, tmp_path):
    import clearvoice

    from audio_fixtures import expression_wav

    calls = {}

    def separate_clearvoice(wav_path, models_dir, checkpoint, device, emit):
        calls["args"] = (wav_path, models_dir, checkpoint, device, emit)
        parts = {stem: expression_wav(tmp_path / f"premium-{stem}.wav", seconds=0.2) for stem in
                 ("vocals", "instrumental")}
        settings = {"profile": "clearvoice", "checkpoint": checkpoint, "precision": "float32", "overlap_windows": 4,
                    "chunk_samples": 44100, "sample_rate": 44100, "device": calls["rendered_on"],
                    "shared_gain": 1.0}
        return parts, settings

    monkeypatch.setattr(clearvoice, "separate_clearvoice", separate_clearvoice)
    events = []
    monkeypatch.setattr(unmixer, "emit", events.append)
    initial = dict(unmixer._JOB)
    yield calls
    unmixer._JOB.update(initial)


# Asked-for device, where the render ran -> the job's fallback flag.
@pytest.mark.parametrize("device, rendered_on, fallback", [
    ("mps", "cpu", True),
    ("cuda", "cpu", True),  # CUDA out of memory: the render really ran on the CPU
    ("directml", "cpu", False),  # RoFormer models always run on the CPU there
    ("mps", "mps", False),
    ("cpu", "cpu", False),
])
def test_device_that_rendered_goes_into_the_manifest(unmixer, renderer, tmp_path, device, rendered_on, fallback):
    renderer["rendered_on"] = rendered_on
    wav = tmp_path / "input.wav"
    stems = unmixer.separate_roformer_only(wav, tmp_path / "job", device, "wav", tmp_path / "song.mp3")
    assert renderer["args"][:4] == (wav, unmixer.MODELS_DIR, unmixer.ROFORMER_CKPT, device)
    assert renderer["args"][4] is unmixer.emit
    manifest = json.loads((tmp_path / "job" / "manifest.json").read_text())
    assert manifest["stems"] == stems
    assert (manifest["device"], manifest["device_used"], manifest["device_fallback"]) == (
        rendered_on, rendered_on, fallback)
    assert unmixer._JOB["device_fallback"] is fallback


def test_a_renderer_result_that_is_not_a_pair_fails(unmixer, renderer, tmp_path, monkeypatch):
    import clearvoice

    monkeypatch.setattr(clearvoice, "separate_clearvoice", lambda *args: ({},))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        unmixer.separate_roformer_only(tmp_path / "in.wav", tmp_path / "job", "cpu", "wav", tmp_path / "s.mp3")
