# SPDX-License-Identifier: MIT
"""Runtime and device helpers: ONNX Runtime or PyTorch for a Demucs stage, the
exported network's path, the DirectML adapter, the device that produced the
stems, and releasing GPU memory."""
import gc
import sys
import types

import pytest


@pytest.fixture
def hwpicker(monkeypatch):
    """A stand-in backend module, recording its adapter choices."""
    module = types.ModuleType("hwpicker")
    module.BACKEND_DIRECTML = "directml"
    module.choices = []
    module.device_display_name = lambda backend: {"cuda": "NVIDIA RTX", "cpu": "Test CPU"}.get(backend, backend + "?")
    module.list_directml_adapters = lambda: ["Microsoft Basic Render Driver", "AMD Radeon RX"]

    def choose_directml_adapter(names, *, explicit):
        module.choices.append((list(names), explicit))
        return 1

    module.choose_directml_adapter = choose_directml_adapter
    monkeypatch.setitem(sys.modules, "hwpicker", module)
    return module


@pytest.fixture
def no_hwpicker(monkeypatch):
    monkeypatch.setitem(sys.modules, "hwpicker", None)  # import fails with ImportError


@pytest.fixture
def models(unmixer, tmp_path, monkeypatch):
    monkeypatch.setattr(unmixer, "MODELS_DIR", tmp_path)
    (tmp_path / "onnx").mkdir()
    return tmp_path


@pytest.fixture
def job(unmixer, monkeypatch):
    def set_job(**members):
        for key, value in members.items():
            monkeypatch.setitem(unmixer._JOB, key, value)
    return set_job


# --- runtime of a Demucs stage ------------------------------------------------------


@pytest.mark.parametrize("requested, device, model, network_present, expected", [
    ("auto", "directml", "htdemucs", True, "onnx"),
    ("auto", "directml", "htdemucs", False, "torch"),
    ("auto", "directml", "htdemucs_6s", True, "onnx"),
    ("auto", "mps", "htdemucs", True, "torch"),
    ("auto", "cuda", "htdemucs", True, "torch"),
    ("auto", "cpu", "htdemucs", True, "torch"),
    ("AUTO", "directml", "htdemucs", True, "onnx"),  # anything but torch/onnx behaves as auto
    ("onnx", "cpu", "htdemucs", False, "onnx"),
    ("onnx", "mps", "htdemucs_6s", False, "onnx"),
    ("onnx", "directml", "htdemucs_ft", True, "torch"),  # a bag of networks has no export
    ("auto", "directml", "mdx_extra", True, "torch"),
    ("torch", "directml", "htdemucs", True, "torch"),
    ("torch", "cpu", "htdemucs_6s", True, "torch"),
])
def test_runtime_of_a_demucs_stage(unmixer, hwpicker, models, requested, device, model, network_present, expected):
    if network_present:
        (models / "onnx" / f"{model}.onnx").write_bytes(b"graph")
    assert unmixer.resolve_inference_engine(requested, device, model) == expected


def test_a_folder_named_like_the_network_does_not_count(unmixer, hwpicker, models):
    (models / "onnx" / "htdemucs.onnx").mkdir()
    assert unmixer.resolve_inference_engine("auto", "directml", "htdemucs") == "torch"


def test_runtime_needs_the_backend_module(unmixer, no_hwpicker, models):
    with pytest.raises(ImportError):
        unmixer.resolve_inference_engine("torch", "cpu", "htdemucs")


def test_runtime_takes_exactly_three_arguments(unmixer, hwpicker):
    with pytest.raises(TypeError):
        unmixer.resolve_inference_engine("auto", "cpu")


@pytest.mark.parametrize("model", ["htdemucs_6s", "not_a_model"])
def test_network_path_is_under_the_models_folder_whether_or_not_it_exists(unmixer, models, model):
    assert unmixer.onnx_model_path(model) == models / "onnx" / f"{model}.onnx"


# --- DirectML adapter ---------------------------------------------------------------


def test_directml_adapter_is_the_explicit_choice(unmixer, hwpicker):
    assert unmixer._directml_device_id() == 1
    assert hwpicker.choices == [(["Microsoft Basic Render Driver", "AMD Radeon RX"], True)]


def test_directml_adapter_is_none_without_directml(unmixer, hwpicker, monkeypatch):
    def no_directml():
        raise ModuleNotFoundError("No module named 'torch_directml'")

    monkeypatch.setattr(hwpicker, "list_directml_adapters", no_directml)
    assert unmixer._directml_device_id() is None


def test_directml_adapter_is_none_without_the_backend_module(unmixer, no_hwpicker):
    assert unmixer._directml_device_id() is None


# --- device that produced the stems --------------------------------------------------


@pytest.mark.parametrize("device, device_used, recorded, expected", [
    ("directml", None, None, "cpu"),
    ("cuda", None, None, "cuda"),
    ("mps", None, None, "cpu"),
    ("directml", None, "cpu", "cpu"),  # recorded after a DirectML fallback
    ("cuda", "mps", "cpu", "mps"),  # an explicit value wins over the record
    ("cuda", "", "directml", "directml"),  # empty counts as not set
    ("cpu", None, "", "cpu"),
])
def test_device_used(unmixer, hwpicker, job, device, device_used, recorded, expected):
    job(device_used=recorded)
    used, name = unmixer.resolve_device_used(device, device_used)
    assert used == expected
    assert name == hwpicker.device_display_name(expected)


def test_device_name_is_the_id_without_the_backend_module(unmixer, no_hwpicker, job):
    job(device_used=None)
    assert unmixer.resolve_device_used("cuda") == ("cuda", "cuda")
    assert unmixer.resolve_device_used("directml", "mps") == ("mps", "mps")


def test_device_name_is_the_id_when_the_lookup_fails(unmixer, hwpicker, job, monkeypatch):
    def broken(backend):
        raise RuntimeError("no driver")

    monkeypatch.setattr(hwpicker, "device_display_name", broken)
    job(device_used="cpu")
    assert unmixer.resolve_device_used("directml") == ("cpu", "cpu")


# --- releasing GPU memory ---------------------------------------------------------------


@pytest.fixture
def collections():
    """Full collections that ran during the test."""
    seen = []

    def callback(phase, info):
        if phase == "stop" and info["generation"] == 2:
            seen.append("full")

    gc.callbacks.append(callback)
    yield seen
    gc.callbacks.remove(callback)


def fake_torch(cuda_available, mps_available=False):
    calls = []
    torch = types.SimpleNamespace(
        cuda=types.SimpleNamespace(is_available=cuda_available, empty_cache=lambda: calls.append("cuda")),
        backends=types.SimpleNamespace(mps=types.SimpleNamespace(is_available=lambda: mps_available)),
        mps=types.SimpleNamespace(empty_cache=lambda: calls.append("mps")),
    )
    return torch, calls


def test_free_gpu_memory_without_pytorch_only_collects_garbage(unmixer, monkeypatch, collections):
    monkeypatch.setitem(sys.modules, "torch", None)
    assert unmixer.free_gpu_memory() is None
    assert "full" in collections


def test_free_gpu_memory_empties_the_cuda_cache(unmixer, monkeypatch, collections):
    torch, calls = fake_torch(lambda: True, mps_available=True)
    monkeypatch.setitem(sys.modules, "torch", torch)
    unmixer.free_gpu_memory()
    assert "full" in collections
    assert calls == ["cuda"]  # the MPS cache only on macOS


def test_free_gpu_memory_ignores_a_failing_backend(unmixer, monkeypatch):
    def broken():
        raise RuntimeError("CUDA driver error")

    torch, calls = fake_torch(broken)
    monkeypatch.setitem(sys.modules, "torch", torch)
    unmixer.free_gpu_memory()
    assert calls == []


def test_free_gpu_memory_with_the_real_pytorch(unmixer):
    assert unmixer.free_gpu_memory() is None
