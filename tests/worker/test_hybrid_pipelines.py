# SPDX-License-Identifier: MIT
"""The hybrid pipelines in-process, with the two model stages replaced by
stand-ins that hand back chosen sources; the export, the manifest and the
`done` event are the real ones."""
import json
from types import SimpleNamespace

import numpy as np
import pytest

from audio_fixtures import noise_wav, probe, read_samples

ALL_SIX = ["drums", "bass", "other", "vocals", "guitar", "piano"]


@pytest.fixture
def work(tmp_path):
    """The job folder and its work folder with input.wav and the RoFormer outputs."""
    out = tmp_path / "job"
    raw = out / "trako-kovi-x" / "_roformer_raw"
    wav = noise_wav(out / "trako-kovi-x" / "input.wav", seconds=0.5)
    return SimpleNamespace(out=out, wav=wav, vocals=noise_wav(raw / "vocals.wav", seconds=0.5, amplitude=0.1),
                           instrumental=noise_wav(raw / "instrumental.wav", seconds=0.5, amplitude=0.2),
                           input=tmp_path / "song.mp3")


@pytest.fixture
def stages(unmixer, monkeypatch, work):
    """Stand-in stages: RoFormer returns the files of `work`; Demucs returns
    `sources` (a constant per source, to tell them apart) from a model with
    `samplerate` (none: the attribute is missing)."""
    calls = SimpleNamespace(roformer=[], demucs=[], sources=["drums", "bass", "other", "vocals"], samplerate=44100)

    def separate_roformer(*args, **kwargs):
        calls.roformer.append((args, kwargs))
        return {"vocals": work.vocals, "instrumental": work.instrumental}

    def run_demucs(device, model, shifts, audio_path, **kwargs):
        import torch

        calls.demucs.append(((device, model, shifts, audio_path), kwargs))
        model_object = SimpleNamespace() if calls.samplerate is None else SimpleNamespace(samplerate=calls.samplerate)
        stems = {name: torch.full((2, 4410), 0.01 * (i + 1)) for i, name in enumerate(calls.sources)}
        return SimpleNamespace(model=model_object), stems

    monkeypatch.setattr(unmixer, "separate_roformer", separate_roformer)
    monkeypatch.setattr(unmixer, "run_demucs", run_demucs)
    return calls


def run(unmixer, pipeline, work, fmt="wav", demucs_model="htdemucs_ft"):
    return getattr(unmixer, pipeline)(work.wav, work.out, "cpu", fmt, 2, demucs_model, work.input)


@pytest.mark.parametrize("pipeline, sources, stems", [
    ("separate_hybrid", ["drums", "bass", "other", "vocals"], ["vocals", "drums", "bass", "other"]),
    ("separate_hybrid", ["other"], ["vocals", "other"]),
    ("separate_hybrid", ALL_SIX, ["vocals", "drums", "bass", "other"]),  # guitar and piano are not its stems
    ("separate_hybrid6", ALL_SIX, ["vocals", "drums", "bass", "guitar", "piano", "other"]),
    ("separate_hybrid6", ["drums", "bass", "other", "vocals"], ["vocals", "drums", "bass", "other"]),
])
def test_vocals_come_from_roformer_and_the_rest_from_demucs(unmixer, events, job, work, stages, pipeline, sources,
                                                             stems):
    stages.sources = sources
    exported = run(unmixer, pipeline, work)
    stems_dir = work.out / "stems"
    assert list(exported) == stems
    assert exported == {name: str(stems_dir / f"{name}.wav") for name in stems}
    assert sorted(p.name for p in stems_dir.iterdir()) == sorted(f"{name}.wav" for name in stems)
    manifest = json.loads((work.out / "manifest.json").read_text())
    assert manifest["stem_order"] == stems
    assert (manifest["model"], manifest["engine"]) == (
        ("hybrid_roformer", "hybrid") if pipeline == "separate_hybrid" else ("hybrid_roformer_6s", "hybrid6"))
    # The vocals stem is the RoFormer file, unchanged; the Demucs vocals are never used.
    assert (stems_dir / "vocals.wav").read_bytes() == work.vocals.read_bytes()
    if "drums" in stems:
        samples, rate = read_samples(stems_dir / "drums.wav")
        assert rate == 44100 and np.allclose(samples, 0.01 * (sources.index("drums") + 1), atol=1e-4)
    assert events[-1]["stage"] == "done"


def test_hybrid_runs_demucs_on_the_instrumental(unmixer, events, job, work, stages):
    run(unmixer, "separate_hybrid", work)
    assert stages.roformer == [((work.wav, work.out, "cpu", "wav", work.input), {})]
    assert stages.demucs == [(("cpu", "htdemucs_ft", 2, work.instrumental),
                              {"label": "Demucs htdemucs_ft sobre instrumental", "live": (55, 85)})]
    assert events[0] == {"stage": "write", "pct": 85, "message": "Escribiendo stems h\u00edbridos"}


def test_six_stem_hybrid_runs_demucs_on_the_full_mix(unmixer, events, job, work, stages):
    stages.sources = ALL_SIX
    run(unmixer, "separate_hybrid6", work, demucs_model="htdemucs_6s")
    assert stages.demucs == [(("cpu", "htdemucs_6s", 2, work.wav),
                              {"label": "Demucs htdemucs_6s 6 stems \u00b7 shifts=2", "live": (55, 85)})]
    assert events[0] == {"stage": "write", "pct": 85, "message": "Escribiendo stems Multi 6 Premium"}


@pytest.mark.parametrize("pipeline, sources, message", [
    ("separate_hybrid", ["vocals"], "Hybrid pipeline produced incomplete stems"),
    ("separate_hybrid", [], "Hybrid pipeline produced incomplete stems"),
    ("separate_hybrid6", ["bass", "other"], "Multi 6 Premium produced incomplete stems"),
])
def test_too_few_stems_fail_after_writing_what_there_is(unmixer, events, job, work, stages, pipeline, sources,
                                                        message):
    stages.sources = sources
    with pytest.raises(RuntimeError) as raised:
        run(unmixer, pipeline, work)
    assert str(raised.value) == message
    kept = {"vocals"} | (set(sources) - {"vocals"})
    assert sorted(p.name for p in (work.out / "stems").iterdir()) == sorted(f"{name}.wav" for name in kept)
    assert not (work.out / "manifest.json").exists()
    assert [e["stage"] for e in events] == ["write"]


@pytest.mark.parametrize("fmt, codec", [("mp3", "mp3"), ("flac", "flac")])
def test_encoded_formats_leave_no_intermediate_wav(unmixer, events, job, work, stages, fmt, codec):
    stages.sources = ALL_SIX
    exported = run(unmixer, "separate_hybrid6", work, fmt=fmt)
    names = ["vocals", "drums", "bass", "guitar", "piano", "other"]
    assert sorted(p.name for p in (work.out / "stems").iterdir()) == sorted(f"{n}.{fmt}" for n in names)
    assert [probe(exported[n])["audio"]["codec_name"] for n in names] == [codec] * 6
    assert work.vocals.is_file()  # the RoFormer output is the work folder's to remove


def test_a_model_without_samplerate_writes_at_44_1_khz(unmixer, events, job, work, stages):
    stages.samplerate = None
    run(unmixer, "separate_hybrid", work)
    assert read_samples(work.out / "stems" / "bass.wav")[1] == 44100


def test_the_model_samplerate_is_used_when_there_is_one(unmixer, events, job, work, stages):
    stages.samplerate = 48000
    run(unmixer, "separate_hybrid", work)
    assert read_samples(work.out / "stems" / "bass.wav")[1] == 48000


def test_device_and_fallbacks_come_from_what_the_demucs_stage_recorded(unmixer, events, job, work, stages):
    job.update(device_used="cpu", device_fallback=True, engine_used="torch", engine_fallback=True)
    run(unmixer, "separate_hybrid", work)
    done = events[-1]
    manifest = json.loads((work.out / "manifest.json").read_text())
    for record in (done, manifest):
        assert (record["device_used"], record["device_fallback"], record["engine_used"], record["engine_fallback"]) \
            == ("cpu", True, "torch", True)
