# SPDX-License-Identifier: MIT
"""Device names and labels: DirectML adapter names, the display name behind a
backend id, and the label of a probed backend."""
import platform

import hwpicker
import pytest
import torch
from backend_fakes import directml  # noqa: F401 (fixture)

BackendInfo = hwpicker.BackendInfo
BASIC = "Microsoft Basic Render Driver"


def test_adapter_names_lose_nul_characters_and_surrounding_blanks(directml):
    directml(["AMD Radeon RX 6600\x00\x00 ", "Micro\x00soft Basic Render Driver", "", "  Intel Arc A770\t"])
    assert hwpicker.list_directml_adapters() == ["AMD Radeon RX 6600", "Microsoft Basic Render Driver", "",
                                                 "Intel Arc A770"]


def test_adapter_listing_errors_reach_the_caller(directml):
    with pytest.raises(ModuleNotFoundError):
        hwpicker.list_directml_adapters()
    directml(["x"]).count_error = RuntimeError("no DXGI")
    with pytest.raises(RuntimeError, match="no DXGI"):
        hwpicker.list_directml_adapters()


@pytest.mark.parametrize("names, expected", [
    ([BASIC, "Intel(R) Iris(R) Xe Graphics"], "Intel(R) Iris(R) Xe Graphics"),
    (["Intel(R) UHD Graphics", "AMD Radeon RX 580"], "AMD Radeon RX 580"),
    ([BASIC], None),
    ([], None),
])
def test_directml_adapter_name(directml, names, expected):
    directml(names)
    assert hwpicker.directml_adapter_name() == expected


def test_directml_adapter_name_without_the_package():
    assert hwpicker.directml_adapter_name() is None


def test_directml_adapter_name_lets_a_choice_failure_through(directml, monkeypatch):
    directml(["x"])

    def broken(names, *, explicit):
        raise ValueError("bad choice")

    monkeypatch.setattr(hwpicker, "choose_directml_adapter", broken)
    with pytest.raises(ValueError):
        hwpicker.directml_adapter_name()


def test_display_name_of_cuda(monkeypatch):
    assert hwpicker.device_display_name("cuda") == "cuda:0"  # no GPU here: the query fails
    monkeypatch.setattr(torch.cuda, "get_device_name", lambda index: f"NVIDIA RTX A2000 #{index}")
    assert hwpicker.device_display_name("cuda") == "NVIDIA RTX A2000 #0"


def test_display_name_of_directml(directml):
    assert hwpicker.device_display_name("directml") == "DirectML"  # package missing
    directml([BASIC, "AMD Radeon RX 580"])
    assert hwpicker.device_display_name("directml") == "AMD Radeon RX 580"
    directml([""])  # a nameless adapter
    assert hwpicker.device_display_name("directml") == "DirectML"


@pytest.mark.parametrize("backend, processor, identifier, expected", [
    ("mps", "", None, "Apple GPU (MPS)"),
    ("cpu", "x86_64", "Intel64 Family 6", "x86_64"),
    ("cpu", "", "Intel64 Family 6 Model 154", "Intel64 Family 6 Model 154"),
    ("cpu", "", "", "CPU"),
    ("cpu", "", None, "CPU"),
    ("auto", "arm", None, "arm"),
    ("CUDA", "", None, "CPU"),  # ids are compared exactly
])
def test_display_name_of_the_processor(monkeypatch, backend, processor, identifier, expected):
    monkeypatch.setattr(platform, "processor", lambda: processor)
    if identifier is None:
        monkeypatch.delenv("PROCESSOR_IDENTIFIER", raising=False)
    else:
        monkeypatch.setenv("PROCESSOR_IDENTIFIER", identifier)
    assert hwpicker.device_display_name(backend) == expected


LINUX_PROBE = {
    "cuda": BackendInfo(id="cuda", ok=True, label="NVIDIA CUDA", name="NVIDIA GeForce RTX 4070", detail="torch 2.8"),
    "directml": BackendInfo(id="directml", ok=False, label="DirectML (AMD/Intel)", detail="No instalado."),
    "cpu": BackendInfo(id="cpu", ok=True, label="CPU", name="8 hilos lógicos", detail="Siempre"),
}
MAC_PROBE = {
    "cuda": hwpicker._absent_on_mac("cuda", "NVIDIA CUDA"),
    "directml": hwpicker._absent_on_mac("directml", "DirectML (AMD/Intel)"),
    "mps": BackendInfo(id="mps", ok=True, label="Apple GPU (MPS)", name="Apple GPU (MPS)", detail="torch 2.8"),
    "cpu": BackendInfo(id="cpu", ok=True, label="CPU", name="10 hilos lógicos", detail="Siempre"),
}


@pytest.mark.parametrize("backend, backends, label", [
    ("cuda", LINUX_PROBE, "NVIDIA CUDA · NVIDIA GeForce RTX 4070"),
    ("directml", LINUX_PROBE, "DirectML (AMD/Intel)"),
    ("cpu", LINUX_PROBE, "CPU · 8 hilos lógicos"),
    ("mps", LINUX_PROBE, "mps"),  # not probed off macOS: the id itself
    ("gpu", LINUX_PROBE, "gpu"),
    ("mps", MAC_PROBE, "Apple GPU (MPS) · Apple GPU (MPS)"),
    ("cuda", MAC_PROBE, "NVIDIA CUDA"),
    ("cpu", {"cpu": BackendInfo(id="cpu", ok=True, label="CPU", name="")}, "CPU"),  # an empty name is no name
])
def test_label(backend, backends, label):
    assert hwpicker.device_label(backend, backends) == label


@pytest.mark.parametrize("given", [None, {}])
def test_label_probes_without_a_probe(monkeypatch, given):
    monkeypatch.setattr(hwpicker, "probe_backends", lambda: MAC_PROBE)
    assert hwpicker.device_label("mps", given) == "Apple GPU (MPS) · Apple GPU (MPS)"
