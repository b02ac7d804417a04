# SPDX-License-Identifier: MIT
"""One Demucs stage in-process: runtime choice, ONNX Runtime and GPU fallbacks,
progress mapping. The model runs are real (tiny models); only the failures are
made on purpose."""
import numpy as np
import pytest

from audio_fixtures import noise_wav, sine_wav
from tiny_models import build_gain_onnx

pytestmark = pytest.mark.usefixtures("demucs_models")
GAINS = [0.1, 0.2, 0.3, 0.4]


@pytest.fixture
def wav(tmp_path):
    return noise_wav(tmp_path / "input.wav", seconds=1.0, amplitude=0.3)


@pytest.fixture
def models_dir(unmixer, monkeypatch, tmp_path):
    folder = tmp_path / "models"
    (folder / "onnx").mkdir(parents=True)
    monkeypatch.setattr(unmixer, "MODELS_DIR", folder)
    return folder


def notices(events):
    return [e for e in events if "notice" in e]


def test_no_runtime_choice_goes_straight_to_pytorch(unmixer, events, job, wav):
    separator, stems = unmixer.run_demucs("cpu", "htdemucs", 1, str(wav), label="Demucs htdemucs")
    assert sorted(stems) == ["bass", "drums", "other", "vocals"]
    assert tuple(stems["vocals"].shape) == (2, 44100)
    assert separator.model.samplerate == 44100
    assert notices(events) == []
    assert (job["engine_used"], job["engine_fallback"], job["device_used"]) == ("torch", False, "cpu")
    assert events[0] == {"stage": "separate", "pct": 30, "message": "Demucs htdemucs \u00b7 motor cpu"}


@pytest.mark.parametrize("live, pct", [(None, 30), ((55, 85), 55)])
def test_onnx_without_an_export_falls_back_with_the_fixed_detail(unmixer, events, job, wav, live, pct):
    job["inference_engine"] = "onnx"
    unmixer.run_demucs("cpu", "htdemucs_ft", 1, str(wav), label="x", live=live)
    assert notices(events) == [{
        "stage": "separate", "pct": pct, "message": "El motor ONNX fall\u00f3; sigo con PyTorch",
        "notice": "engine_fallback", "engine": "torch", "detail": "ValueError: htdemucs_ft has no ONNX network"}]
    assert (job["engine_used"], job["engine_fallback"]) == ("torch", True)


def test_onnx_stage_returns_the_networks_sources_in_order(unmixer, events, job, wav, models_dir):
    build_gain_onnx(models_dir / "onnx" / "htdemucs.onnx", GAINS)
    job["inference_engine"] = "onnx"
    reports = []
    separator, stems = unmixer.run_demucs("cpu", "htdemucs", 2, str(wav), label="L", callback=reports.append)
    assert list(stems) == ["drums", "bass", "other", "vocals"]
    assert (separator.model.samplerate, separator.model.sources) == (44100, ["drums", "bass", "other", "vocals"])
    mix = stems["vocals"].numpy() / 0.4
    np.testing.assert_allclose(stems["drums"].numpy(), 0.1 * mix, rtol=1e-5, atol=1e-7)
    assert events[0] == {"stage": "separate", "pct": 30, "message": "L \u00b7 motor ONNX cpu"}
    assert (job["engine_used"], job["device_used"]) == ("onnx", "cpu")
    # One position over both shifts: rises to the full length once.
    ends = [r["segment_offset"] for r in reports if r["state"] == "end"]
    assert ends == [22050.0, 44100.0]  # one segment per shift: half, then all


@pytest.mark.parametrize("rate, channels", [(48000, 2), (44100, 1)])
def test_onnx_stage_needs_stereo_at_44_1_khz(unmixer, events, job, tmp_path, models_dir, rate, channels):
    build_gain_onnx(models_dir / "onnx" / "htdemucs.onnx", GAINS)
    path = sine_wav(tmp_path / "odd.wav", seconds=0.5, rate=rate, channels=channels)
    with pytest.raises(ValueError) as err:
        unmixer.run_onnx_demucs("cpu", "htdemucs", 1, path, label="x")
    assert str(err.value) == f"ONNX engine needs 44.1 kHz stereo audio, got {rate} Hz with {channels} channel(s)"


def test_broken_network_in_a_heartbeat_stage_notices_at_its_start(unmixer, events, job, wav, models_dir):
    (models_dir / "onnx" / "htdemucs.onnx").write_bytes(b"not a network" * 50)
    job["inference_engine"] = "onnx"
    unmixer.run_demucs("cpu", "htdemucs", 1, str(wav), label="x", live=(55, 85))
    [notice] = notices(events)
    assert notice["pct"] == 55 and notice["notice"] == "engine_fallback"
    assert job["engine_fallback"] is True and job["engine_used"] == "torch"


@pytest.fixture
def gpu_that_fails(unmixer, monkeypatch):
    """'mps' maps to the CPU device; the first separation raises, as an Apple
    GPU out of memory would. The redo runs the real model."""
    import demucs.api
    import hwpicker

    calls = {"separations": 0, "threads": 0, "order": []}
    real_device_for = hwpicker.torch_device_for
    monkeypatch.setattr(hwpicker, "torch_device_for",
                        lambda dev: real_device_for("cpu") if dev == "mps" else real_device_for(dev))
    monkeypatch.setattr(hwpicker, "configure_cpu_threads", lambda: calls.__setitem__("threads", calls["threads"] + 1))
    real_separate = demucs.api.Separator.separate_audio_file

    def separate(self, path):
        calls["separations"] += 1
        if calls["separations"] == 1:
            raise RuntimeError("MPS backend out of memory")
        return real_separate(self, path)

    monkeypatch.setattr(demucs.api.Separator, "separate_audio_file", separate)
    monkeypatch.setattr(unmixer, "free_gpu_memory", lambda: calls["order"].append("free"))
    return calls


def test_apple_gpu_failure_is_redone_once_on_the_cpu(unmixer, events, job, wav, gpu_that_fails, monkeypatch):
    monkeypatch.setattr(unmixer, "emit", lambda e: (events.append(e), gpu_that_fails["order"].append(e["stage"])))
    _, stems = unmixer.run_demucs("mps", "htdemucs", 1, str(wav), label="Demucs")
    assert tuple(stems["bass"].shape) == (2, 44100)
    assert notices(events) == [{
        "stage": "separate", "pct": 30, "message": "La placa de video fall\u00f3; sigo con el procesador (tarda m\u00e1s)",
        "notice": "device_fallback", "device": "cpu", "detail": "RuntimeError: MPS backend out of memory"}]
    assert [e["message"] for e in events if "notice" not in e] == ["Demucs \u00b7 motor mps", "Demucs \u00b7 motor cpu"]
    assert gpu_that_fails["order"] == ["separate", "free", "separate", "separate"]  # start, free, notice, redo
    assert gpu_that_fails["threads"] == 1
    assert (job["device_used"], job["device_fallback"], job["engine_used"]) == ("cpu", True, "torch")


@pytest.mark.parametrize("device", ["cpu", "cuda"])
def test_cpu_and_cuda_failures_are_never_retried(unmixer, events, job, wav, gpu_that_fails, device):
    with pytest.raises(RuntimeError):
        unmixer.run_demucs(device, "htdemucs", 1, str(wav), label="x")
    assert notices(events) == []
    assert job["device_used"] is None and job["engine_used"] is None


def test_a_result_that_is_not_a_pair_is_a_failure(unmixer, events, job, wav, monkeypatch):
    import demucs.api

    monkeypatch.setattr(demucs.api.Separator, "separate_audio_file", lambda self, path: ("a", "b", "c"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        unmixer.run_torch_demucs("cpu", "htdemucs", 1, str(wav), label="x")


@pytest.mark.parametrize("text, detail", [
    ("", "RuntimeError:"),
    ("  spaced out  ", "RuntimeError:   spaced out"),  # the whole is stripped, not the text
    ("x" * 1000, ("RuntimeError: " + "x" * 1000)[:300]),
])
def test_failure_detail_is_type_and_text_cut_to_300(unmixer, events, job, wav, monkeypatch, text, detail):
    def broken(*args, **kwargs):
        raise RuntimeError(text)

    monkeypatch.setattr(unmixer, "run_onnx_demucs", broken)
    job["inference_engine"] = "onnx"
    monkeypatch.setattr(unmixer, "resolve_inference_engine", lambda *a: "onnx")
    unmixer.run_demucs("cpu", "htdemucs", 1, str(wav), label="x")
    assert notices(events)[0]["detail"] == detail


def test_missing_model_is_refused_without_a_download(unmixer, job, wav, tmp_path, monkeypatch):
    import huggingface_hub.constants as hub

    monkeypatch.setattr(hub, "HF_HUB_CACHE", str(tmp_path / "empty"))
    with pytest.raises(RuntimeError) as err:
        unmixer.run_torch_demucs("cpu", "htdemucs_6s", 1, str(wav), label="x")
    assert str(err.value) == ("Demucs model htdemucs_6s is not installed: "
                              "its files are missing from the local model cache")


def test_remote_store_loads_only_checkpoints_on_disk(unmixer, tmp_path, monkeypatch, netlog):
    # Demucs falls back to its remote store when the model-hub copy cannot be
    # loaded; after the worker's check that store refuses what is not on disk.
    import demucs.pretrained
    import demucs.repo
    import torch.hub

    unmixer._ensure_demucs_model("htdemucs")
    monkeypatch.setattr(torch.hub, "get_dir", lambda: str(tmp_path / "torch-hub"))
    store = demucs.repo.RemoteRepo(demucs.pretrained._parse_remote_files(demucs.pretrained.REMOTE_ROOT / "files.txt"))
    with pytest.raises(demucs.repo.ModelLoadingError, match="955717e8-8726e21a.th"):
        store.get_model("955717e8")


# The pipeline's progress mapping: 30 + trunc(45 * offset / length) on chunk ends.
@pytest.mark.parametrize("report, pct", [
    ({"audio_length": 200.0, "segment_offset": 100.0, "state": "end"}, 52),
    ({"audio_length": 200.0, "segment_offset": 250.0, "state": "end"}, 75),
    ({"audio_length": 200.0, "segment_offset": -5.0, "state": "end"}, 30),
    ({"audio_length": 200.0, "segment_offset": 100.0, "state": "start"}, None),
    ({"audio_length": 0, "segment_offset": 100.0, "state": "end"}, None),
    ({"segment_offset": 100.0, "state": "end"}, None),
    ({"audio_length": 200.0, "segment_offset": 100.0}, None),
])
def test_pipeline_maps_chunk_reports_to_percentages(unmixer, events, job, wav, tmp_path, monkeypatch, report, pct):
    import torch

    def stage(device, model, shifts, path, *, label, callback):
        assert label == "Demucs htdemucs (shifts=3)"
        callback(report)
        return type("S", (), {"model": object()})(), {"vocals": torch.zeros(2, 441)}

    monkeypatch.setattr(unmixer, "run_demucs", stage)
    unmixer.separate_demucs(wav, tmp_path / "job", "htdemucs", "cpu", "wav", 3, wav)
    progress = [e for e in events if e["stage"] == "separate"]
    if pct is None:
        assert progress == []
    else:
        assert progress == [{"stage": "separate", "pct": pct, "message": "Ejecutando separaci\u00f3n Demucs",
                             "segment_offset": float(report["segment_offset"]),
                             "audio_length": float(report["audio_length"])}]
    assert [e["stage"] for e in events][-2:] == ["write", "done"]


def test_pipeline_refuses_a_stage_without_stems(unmixer, events, job, wav, tmp_path, monkeypatch):
    separator = type("S", (), {"model": object()})()
    monkeypatch.setattr(unmixer, "run_demucs", lambda *a, **k: (separator, {}))
    with pytest.raises(RuntimeError, match="^Demucs finished but no stem files were produced$"):
        unmixer.separate_demucs(wav, tmp_path / "job", "htdemucs", "cpu", "mp3", 1, wav)
    assert [e["stage"] for e in events] == ["write"]
