# SPDX-License-Identifier: MIT
"""Backend selection and device mapping: --device to a backend id, the
automatic choice, and the device of each model family."""
import os
import sys

import hwpicker
import pytest
import torch
from backend_fakes import directml, on_mac  # noqa: F401 (fixtures)

BackendInfo = hwpicker.BackendInfo


def info(id, ok, label="L", detail=None, dedicated=False):
    return BackendInfo(id=id, ok=ok, label=label, detail=detail, dedicated=dedicated)


def probe(cuda=False, directml=False, dedicated=False, mps=None):
    backends = {"cuda": info("cuda", cuda, "NVIDIA CUDA", None if cuda else "sin GPU"),
                "directml": info("directml", directml, "DirectML (AMD/Intel)", "dml", dedicated)}
    if mps is not None:
        backends["mps"] = info("mps", mps, "Apple GPU (MPS)", "MPS no disponible" if not mps else "torch")
    backends["cpu"] = info("cpu", True, "CPU")
    return backends


@pytest.mark.parametrize("backends, expected", [
    (probe(), "cpu"),
    (probe(cuda=True, directml=True, dedicated=True, mps=True), "cuda"),
    (probe(directml=True, dedicated=True), "directml"),
    (probe(directml=True, dedicated=False), "cpu"),  # integrated graphics are not faster than the CPU
    (probe(directml=False, dedicated=True), "cpu"),
    (probe(mps=True), "mps"),
    (probe(mps=False), "cpu"),
    (probe(directml=True, dedicated=True, mps=True), "directml"),
])
def test_auto_priority(backends, expected):
    assert hwpicker.pick_auto_backend(backends) == expected


def test_auto_needs_cuda_and_directml_entries():
    with pytest.raises(KeyError):
        hwpicker.pick_auto_backend({"cpu": info("cpu", True)})


@pytest.mark.parametrize("given", [None, {}])
def test_auto_probes_without_a_probe(monkeypatch, given):
    monkeypatch.setattr(hwpicker, "probe_backends", lambda: probe(cuda=True))
    assert hwpicker.pick_auto_backend(given) == "cuda"


@pytest.fixture
def probes(monkeypatch):
    """Replaces the probe with the given mapping and counts the calls."""
    calls = []

    def use(backends):
        monkeypatch.setattr(hwpicker, "probe_backends", lambda: calls.append(1) or backends)
        return calls

    return use


@pytest.mark.parametrize("requested, backends, expected", [
    ("  CUDA ", probe(cuda=True), "cuda"),
    ("auto", probe(cuda=True), "cuda"),
    ("", probe(cuda=True), "cuda"),
    ("   ", probe(mps=True), "mps"),
    (None, probe(directml=True, dedicated=True), "directml"),
    ("directml", probe(directml=True, dedicated=False), "directml"),  # explicit takes integrated graphics
    ("Cpu", probe(), "cpu"),
    ("MPS", probe(mps=True), "mps"),
])
def test_requests(probes, requested, backends, expected):
    calls = probes(backends)
    assert hwpicker.detect_device(requested) == expected
    assert len(calls) == 1


def test_request_defaults_to_auto(probes):
    probes(probe(mps=True))
    assert hwpicker.detect_device() == "mps"


@pytest.mark.parametrize("requested, backends, message", [
    ("gpu", probe(), "Dispositivo no soportado: 'gpu'. Usa auto|cuda|directml|mps|cpu."),
    (" GPU ", probe(), "Dispositivo no soportado: ' GPU '. Usa auto|cuda|directml|mps|cpu."),
    ("it's", probe(), "Dispositivo no soportado: \"it's\". Usa auto|cuda|directml|mps|cpu."),
    ("cuda", probe(), "Motor NVIDIA CUDA no disponible: sin GPU"),
    ("mps", probe(), "Motor Apple GPU (MPS) no disponible: Solo en Mac con chip Apple (M1 o posterior)."),
    ("mps", probe(mps=False), "Motor Apple GPU (MPS) no disponible: MPS no disponible"),
    ("directml", {"cuda": info("cuda", False), "directml": info("directml", False, "DirectML (AMD/Intel)", "")},
     "Motor DirectML (AMD/Intel) no disponible: sin detalle"),
    ("cuda", {"cuda": info("cuda", False, "NVIDIA CUDA", None)}, "Motor NVIDIA CUDA no disponible: sin detalle"),
])
def test_refusals(probes, requested, backends, message):
    calls = probes(backends)
    with pytest.raises(RuntimeError) as refused:
        hwpicker.detect_device(requested)
    assert str(refused.value) == message
    assert len(calls) == 1  # even a misspelt value probes once


# On this machine: no CUDA, no torch-directml, not a Mac.
@pytest.mark.parametrize("requested, message", [
    ("cuda", "Motor NVIDIA CUDA no disponible: No hay GPU NVIDIA con CUDA (drivers o build CPU/DirectML)."),
    ("directml", "Motor DirectML (AMD/Intel) no disponible: No instalado. En PCs sin NVIDIA ejecuta "
                 "worker/setup-directml.ps1 (ModuleNotFoundError)."),
    ("mps", "Motor Apple GPU (MPS) no disponible: Solo en Mac con chip Apple (M1 o posterior)."),
])
def test_this_machine_refuses_every_gpu(unmixer, requested, message):
    for detect in (hwpicker.detect_device, unmixer.detect_device):
        with pytest.raises(RuntimeError) as refused:
            detect(requested)
        assert str(refused.value) == message


@pytest.mark.parametrize("requested", ["auto", "cpu"])
def test_this_machine_runs_on_the_cpu(unmixer, requested):
    assert hwpicker.detect_device(requested) == "cpu"
    assert unmixer.detect_device(requested) == "cpu"


def test_this_machine_on_a_mac_picks_mps(on_mac, monkeypatch):
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    assert hwpicker.detect_device("auto") == "mps"
    on_mac("x86_64")
    assert hwpicker.detect_device("auto") == "cpu"
    with pytest.raises(RuntimeError, match="^Motor NVIDIA CUDA no disponible: No existe en macOS.$"):
        hwpicker.detect_device("cuda")


def test_worker_detect_device_lets_an_import_failure_through(unmixer, monkeypatch):
    monkeypatch.setitem(sys.modules, "hwpicker", None)
    with pytest.raises(ImportError):
        unmixer.detect_device("auto")


# --- device of each model family -----------------------------------------------------


def test_torch_device_for_cuda(monkeypatch):
    with pytest.raises(RuntimeError, match="^CUDA solicitado pero no disponible$"):
        hwpicker.torch_device_for("cuda")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert hwpicker.torch_device_for("cuda") == "cuda"


@pytest.fixture
def demucs_patch(monkeypatch):
    """Records the calls of gpushim's Demucs patch."""
    import gpushim

    calls = []
    monkeypatch.setattr(gpushim, "enable_directml_demucs", lambda: calls.append(1), raising=False)
    return calls


@pytest.mark.parametrize("names, index", [
    (["Microsoft Basic Render Driver", "Intel(R) UHD Graphics"], 1),
    (["Intel(R) UHD Graphics", "AMD Radeon RX 6700 XT"], 1),
    (["NVIDIA GeForce GTX 1060"], 0),
])
def test_torch_device_for_directml(directml, demucs_patch, names, index):
    directml(names)
    assert hwpicker.torch_device_for("directml") == ("privateuseone", index)
    assert demucs_patch == [1]


def test_torch_device_for_directml_without_an_adapter_patches_all_the_same(directml, demucs_patch):
    directml(["Microsoft Basic Render Driver"])
    with pytest.raises(RuntimeError, match="^DirectML no encontró una placa de video utilizable$"):
        hwpicker.torch_device_for("directml")
    assert demucs_patch == [1]


def test_torch_device_for_directml_unavailable(directml, demucs_patch):
    directml(["AMD Radeon RX 6600"], available=False)
    with pytest.raises(RuntimeError, match="^DirectML solicitado pero no disponible$"):
        hwpicker.torch_device_for("directml")
    assert demucs_patch == []
    sys.modules.pop("torch_directml")
    with pytest.raises(ModuleNotFoundError):
        hwpicker.torch_device_for("directml")


def test_torch_device_for_mps(monkeypatch, on_mac):
    monkeypatch.setenv("PYTORCH_ENABLE_MPS_FALLBACK", "0")
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    assert hwpicker.torch_device_for("mps") == torch.device("mps")
    assert os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] == "1"
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: False)
    with pytest.raises(RuntimeError, match="^MPS solicitado pero no disponible$"):
        hwpicker.torch_device_for("mps")


def test_torch_device_for_mps_off_apple_silicon_sets_the_fallback_first(monkeypatch):
    monkeypatch.setenv("PYTORCH_ENABLE_MPS_FALLBACK", "")  # so that the variable is restored afterwards
    monkeypatch.delenv("PYTORCH_ENABLE_MPS_FALLBACK")
    with pytest.raises(RuntimeError, match="^MPS solicitado pero no disponible$"):
        hwpicker.torch_device_for("mps")
    assert os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] == "1"


@pytest.mark.parametrize("backend", ["cpu", "CUDA", "gpu", "", "Directml"])
def test_torch_device_for_anything_else_is_the_cpu(backend):
    assert hwpicker.torch_device_for(backend) == "cpu"


@pytest.mark.parametrize("backend, device, autocast", [
    ("cuda", "cuda", True),
    ("mps", "mps", True),
    ("directml", "cpu", False),
    ("cpu", "cpu", False),
    ("CUDA", "cpu", False),
])
def test_roformer_device_and_autocast(backend, device, autocast):
    assert hwpicker.roformer_device_for(backend) == device
    assert hwpicker.roformer_autocast_for(device) is autocast
    assert hwpicker.roformer_autocast_for(backend) is (backend in ("cuda", "mps"))
