# SPDX-License-Identifier: MIT
"""Backend probing: the records of CUDA, DirectML, Apple MPS and the CPU, the
whole probe per platform, and its JSON form. This machine has no GPU: the GPU
branches replace PyTorch's query functions and install a torch-directml stub."""
import json
import os
import platform
import re
import subprocess
import sys

import hwpicker
import pytest
import torch
from backend_fakes import directml, on_mac, without_torch  # noqa: F401 (fixtures)
from conftest import WORKER_DIR, worker_env

BackendInfo = hwpicker.BackendInfo
NO_CUDA = "No hay GPU NVIDIA con CUDA (drivers o build CPU/DirectML)."
DML = "DirectML (AMD/Intel)"


# --- module constants and the record ------------------------------------------


def test_constants():
    assert hwpicker.ALL_BACKENDS == ("cuda", "directml", "mps", "cpu")
    assert (hwpicker.BACKEND_CUDA, hwpicker.BACKEND_DIRECTML, hwpicker.BACKEND_MPS, hwpicker.BACKEND_CPU) == \
        hwpicker.ALL_BACKENDS
    assert hwpicker.MPS_LABEL == "Apple GPU (MPS)"
    assert hwpicker.MPS_FALLBACK_ENV == "PYTORCH_ENABLE_MPS_FALLBACK"
    assert (hwpicker.ADAPTER_NVIDIA, hwpicker.ADAPTER_DEDICATED, hwpicker.ADAPTER_INTEGRATED) == \
        ("nvidia", "dedicated", "integrated")
    assert hwpicker._DEDICATED_MARKERS == ("radeon rx", "radeon pro", "firepro")
    assert hwpicker._BAD_INPUT_MARKERS == ("error opening", "format not recognised", "no such file",
                                           "pytorchstreamreader failed", "invalid load key", "expects non-empty")
    for pattern, text in [(hwpicker._DEDICATED_ARC, r"\barc [ab](?![a-z])"),
                          (hwpicker._INTEGRATED_VEGA, r"\bvega \d+ graphics\b")]:
        assert isinstance(pattern, re.Pattern)
        assert pattern.pattern == text and pattern.flags == re.UNICODE  # no flags of its own


def test_record_fields_in_order_with_defaults():
    positional = BackendInfo("directml", True, DML, "d", "n", 1, True, ("a", "b"))
    keyword = BackendInfo(adapters=["a", "b"], dedicated=True, adapter_index=1, name="n", detail="d",
                          label=DML, ok=True, id="directml")
    assert positional == keyword
    assert keyword.adapters == ("a", "b")  # kept as a tuple whatever it was given as
    plain = BackendInfo(id="cpu", ok=True, label="CPU")
    assert (plain.detail, plain.name, plain.adapter_index, plain.dedicated, plain.adapters) == \
        (None, None, None, False, ())


def test_record_is_an_immutable_hashable_value():
    record = BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail="x")
    with pytest.raises(AttributeError):
        record.ok = True
    with pytest.raises(AttributeError):
        record.extra = 1
    same = BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail="x")
    assert record == same and hash(record) == hash(same)
    assert {record: 1}[same] == 1
    assert record != BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail="x", adapters=("a",))
    assert record != BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail="x", adapter_index=0)
    assert bool(record)  # a not-ok record is still true; only a missing entry is false


# --- this machine, as it is ---------------------------------------------------


def test_probe_of_this_linux_machine():
    backends = hwpicker.probe_backends()
    assert list(backends) == ["cuda", "directml", "cpu"]
    assert backends["cuda"] == BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail=NO_CUDA)
    assert backends["directml"] == BackendInfo(
        id="directml", ok=False, label=DML,
        detail="No instalado. En PCs sin NVIDIA ejecuta worker/setup-directml.ps1 (ModuleNotFoundError).")
    assert backends["cpu"] == BackendInfo(id="cpu", ok=True, label="CPU", name=f"{os.cpu_count()} hilos lógicos",
                                          detail="Siempre disponible. Más lento que GPU.")
    assert backends is not hwpicker.probe_backends()  # a new mapping every call


# --- CUDA -----------------------------------------------------------------------


def test_cuda_usable_reports_device_zero_and_the_torch_version(monkeypatch):
    names = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_name", lambda i: names.append(i) or "NVIDIA GeForce RTX 4070")
    assert hwpicker._probe_cuda() == BackendInfo(id="cuda", ok=True, label="NVIDIA CUDA",
                                                 name="NVIDIA GeForce RTX 4070", detail=f"torch {torch.__version__}")
    assert names == [0]


def test_cuda_name_query_failing_gives_cuda0_and_missing_version_gives_question_mark(monkeypatch):
    def no_name(index):
        raise RuntimeError("CUDA driver initialization failed")

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_name", no_name)
    monkeypatch.delattr(torch, "__version__")
    record = hwpicker._probe_cuda()
    assert (record.ok, record.name, record.detail) == (True, "cuda:0", "torch ?")


@pytest.mark.parametrize("error, detail", [
    (RuntimeError("No CUDA GPUs are available"), "No CUDA GPUs are available"),
    (ValueError(""), ""),  # an empty message gives an empty detail
])
def test_cuda_query_failure_detail_is_the_error_text(monkeypatch, error, detail):
    def broken():
        raise error

    monkeypatch.setattr(torch.cuda, "is_available", broken)
    assert hwpicker._probe_cuda() == BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail=detail)


def test_cuda_without_torch(without_torch):
    record = hwpicker._probe_cuda()
    assert (record.ok, record.detail) == (False, "PyTorch no importable: import of torch halted; None in sys.modules")


def test_interrupt_during_a_probe_is_not_swallowed(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(torch.cuda, "is_available", interrupted)
    with pytest.raises(KeyboardInterrupt):
        hwpicker._probe_cuda()


# --- DirectML ---------------------------------------------------------------------


@pytest.mark.parametrize("names, record", [
    (["Intel(R) UHD Graphics 770", "AMD Radeon RX 7900 XTX"],
     dict(ok=True, name="AMD Radeon RX 7900 XTX", adapter_index=1, dedicated=True,
          detail="Placa dedicada vía DirectX 12.")),
    (["Microsoft Basic Render Driver", "Intel(R) Iris(R) Xe Graphics"],
     dict(ok=True, name="Intel(R) Iris(R) Xe Graphics", adapter_index=1, dedicated=False,
          detail="Placa integrada: solo con --device directml; en automático se usa el procesador.")),
    (["Microsoft Basic Render Driver"],
     dict(ok=False, name=None, adapter_index=None, dedicated=False,
          detail="DirectML no encontró una placa de video utilizable.")),
    ([], dict(ok=False, name=None, adapter_index=None, dedicated=False,
              detail="DirectML no encontró una placa de video utilizable.")),
])
def test_directml_records_by_adapters(directml, names, record):
    directml(names)
    assert hwpicker._probe_directml() == BackendInfo(id="directml", label=DML, adapters=tuple(names), **record)


def test_directml_reported_unavailable(directml):
    directml(["AMD Radeon RX 6600"], available=False)
    assert hwpicker._probe_directml() == BackendInfo(
        id="directml", ok=False, label=DML, detail="torch-directml reporta no disponible en este sistema.")


def test_directml_listing_failure(directml):
    directml(["AMD Radeon RX 6600"]).count_error = OSError("DXGI_ERROR_DEVICE_REMOVED")
    assert hwpicker._probe_directml().detail == \
        "No se pudo leer las placas de DirectML: DXGI_ERROR_DEVICE_REMOVED"


def test_directml_other_failure_detail_is_the_error_text(directml):
    directml([], available=RuntimeError("D3D12 device lost"))
    assert hwpicker._probe_directml() == BackendInfo(id="directml", ok=False, label=DML, detail="D3D12 device lost")


# --- Apple MPS, platforms and the whole probe -----------------------------------------


@pytest.mark.parametrize("sys_platform, machine, expected", [
    ("darwin", "arm64", True),
    ("darwin", "ARM64", True),
    ("darwin", "aarch64", True),
    ("darwin", "x86_64", False),
    ("linux", "arm64", False),
    ("win32", "aarch64", False),
])
def test_is_apple_silicon(monkeypatch, sys_platform, machine, expected):
    asked = []
    monkeypatch.setattr(sys, "platform", sys_platform)
    monkeypatch.setattr(platform, "machine", lambda: asked.append(1) or machine)
    assert hwpicker.is_apple_silicon() is expected
    assert bool(asked) == (sys_platform == "darwin")  # the machine is asked on macOS only


def test_mps_usable_on_apple_silicon(on_mac, monkeypatch):
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    assert hwpicker._probe_mps() == BackendInfo(id="mps", ok=True, label="Apple GPU (MPS)", name="Apple GPU (MPS)",
                                                detail=f"torch {torch.__version__}")


def test_mps_not_available(on_mac, monkeypatch):
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: False)
    assert hwpicker._probe_mps().detail == "PyTorch reporta MPS no disponible en este Mac."


def test_mps_without_torch(on_mac, without_torch):
    assert hwpicker._probe_mps().detail == "PyTorch no ofrece MPS: import of torch halted; None in sys.modules"


def test_mps_on_an_intel_mac_does_not_import_torch(on_mac, without_torch):
    on_mac("x86_64")
    assert hwpicker._probe_mps() == BackendInfo(id="mps", ok=False, label="Apple GPU (MPS)",
                                                detail="Solo en Mac con chip Apple (M1 o posterior).")


def test_mac_probe_has_fixed_cuda_and_directml_records(on_mac, monkeypatch):
    def never():
        raise AssertionError("CUDA and DirectML are not probed on macOS")

    monkeypatch.setattr(hwpicker, "_probe_cuda", never)
    monkeypatch.setattr(hwpicker, "_probe_directml", never)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    backends = hwpicker.probe_backends()
    assert list(backends) == ["cuda", "directml", "mps", "cpu"]
    assert backends["cuda"] == BackendInfo(id="cuda", ok=False, label="NVIDIA CUDA", detail="No existe en macOS.")
    assert backends["directml"] == BackendInfo(id="directml", ok=False, label=DML, detail="No existe en macOS.")
    assert backends["mps"].ok and backends["cpu"].ok


def test_probes_run_in_key_order_through_the_module(monkeypatch):
    ran = []
    for name in ("_probe_cuda", "_probe_directml", "_probe_mps", "_probe_cpu"):
        monkeypatch.setattr(hwpicker, name, lambda name=name: ran.append(name) or BackendInfo(name, True, name))
    hwpicker.probe_backends()
    assert ran == ["_probe_cuda", "_probe_directml", "_probe_cpu"]


@pytest.mark.parametrize("count, name", [(None, "1 hilos lógicos"), (0, "1 hilos lógicos"), (12, "12 hilos lógicos")])
def test_cpu_record_name_from_the_logical_count(monkeypatch, count, name):
    monkeypatch.setattr(os, "cpu_count", lambda: count)
    assert hwpicker._probe_cpu().name == name


def test_enable_mps_fallback_overwrites(monkeypatch):
    monkeypatch.setenv("PYTORCH_ENABLE_MPS_FALLBACK", "0")
    hwpicker.enable_mps_fallback()
    assert os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] == "1"


@pytest.mark.parametrize("sys_platform, before, after", [
    ("darwin", None, "1"),
    ("darwin", "0", "0"),
    ("darwin", "", ""),
    ("linux", None, None),
])
def test_import_sets_the_mps_fallback_default_on_macos_only(sys_platform, before, after):
    env = worker_env()
    env.pop("PYTORCH_ENABLE_MPS_FALLBACK", None)
    if before is not None:
        env["PYTORCH_ENABLE_MPS_FALLBACK"] = before
    code = (f"import json, os, sys\nsys.platform = {sys_platform!r}\nsys.path.insert(0, {str(WORKER_DIR)!r})\n"
            "import hwpicker\n"
            "print(json.dumps([os.environ.get('PYTORCH_ENABLE_MPS_FALLBACK'), 'torch' in sys.modules]))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [after, False]  # and importing the module loads no PyTorch


# --- JSON form ----------------------------------------------------------------------


def mac_probe():
    return {
        "cuda": hwpicker._absent_on_mac("cuda", "NVIDIA CUDA"),
        "directml": hwpicker._absent_on_mac("directml", DML),
        "mps": BackendInfo(id="mps", ok=True, label="Apple GPU (MPS)", name="Apple GPU (MPS)", detail="torch 2.8.0"),
        "cpu": BackendInfo(id="cpu", ok=True, label="CPU", name="10 hilos lógicos", detail="Siempre"),
    }


def test_json_form_of_a_mac_probe(monkeypatch):
    monkeypatch.setattr(hwpicker, "probe_backends", lambda: pytest.fail("a given probe is not probed again"))
    result = hwpicker.backends_as_json(mac_probe())
    assert list(result) == ["cuda", "directml", "mps", "cpu"]
    assert list(result["cuda"].items()) == [("ok", False), ("label", "NVIDIA CUDA"), ("name", None),
                                            ("detail", "No existe en macOS.")]
    assert list(result["directml"].items()) == [("ok", False), ("label", DML), ("name", None),
                                                ("detail", "No existe en macOS."), ("dedicated", False),
                                                ("adapters", [])]
    assert result["mps"] == {"ok": True, "label": "Apple GPU (MPS)", "name": "Apple GPU (MPS)",
                             "detail": "torch 2.8.0"}


def test_json_form_copies_directml_adapters_into_a_new_list():
    record = BackendInfo(id="directml", ok=True, label=DML, name="B", adapter_index=1, dedicated=True,
                         adapters=("A", "B"))
    result = hwpicker.backends_as_json({"directml": record, "cpu": mac_probe()["cpu"]})
    assert result["directml"] == {"ok": True, "label": DML, "name": "B", "detail": None, "dedicated": True,
                                  "adapters": ["A", "B"]}
    result["directml"]["adapters"].append("C")
    assert record.adapters == ("A", "B")


@pytest.mark.parametrize("given", [None, {}])
def test_json_form_probes_when_the_probe_is_missing_or_empty(monkeypatch, given):
    monkeypatch.setattr(hwpicker, "probe_backends", mac_probe)
    assert list(hwpicker.backends_as_json(given)) == ["cuda", "directml", "mps", "cpu"]
