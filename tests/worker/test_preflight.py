# SPDX-License-Identifier: MIT
"""The preflight answer: through the real launcher where the application sees
it, and in-process for the model flags and the machines this one is not."""
import contextlib
import io
import json
import os
import platform
import shutil
import sys
from pathlib import Path

import pytest
import torch
from backend_fakes import on_mac  # noqa: F401 (fixture)
from conftest import NETBLOCK

ANSWER_KEYS = ["stage", "pct", "ffmpeg", "torch", "cuda_available", "directml_available", "device", "device_label",
               "device_name", "directml_dedicated", "gpu_name", "backends", "audio_separator", "roformer_model",
               "karaoke_model", "drumsep_model", "offline"]
REFUSAL_KEYS = ["stage", "pct", "ffmpeg", "torch", "cuda_available", "directml_available", "device", "gpu_name",
                "backends", "error", "offline"]
CUDA_REFUSAL = "Motor NVIDIA CUDA no disponible: No hay GPU NVIDIA con CUDA (drivers o build CPU/DirectML)."
FFMPEG = shutil.which("ffmpeg")

MODEL_FILES = {
    "model_bs_roformer_ep_317_sdr_12.9755.ckpt": "roformer_model",
    "model_bs_roformer_ep_317_sdr_12.9755.yaml": "roformer_model",
    "mel_band_roformer_karaoke_aufr33_viperx_sdr_10.1956.ckpt": "karaoke_model",
    "config_mel_band_roformer_karaoke.yaml": "karaoke_model",
    "MDX23C-DrumSep-aufr33-jarredou.ckpt": "drumsep_model",
    "config_drumsep_mdx23c.yaml": "drumsep_model",
}
FLAGS = ["roformer_model", "karaoke_model", "drumsep_model"]


def models_folder(path, leave_out=(), as_folder=()):
    path.mkdir(exist_ok=True)
    for name in MODEL_FILES:
        if name in as_folder:
            (path / name).mkdir()
        elif name not in leave_out:
            (path / name).write_bytes(b"weights")
    return path


# --- through the launcher -----------------------------------------------------


def test_answer_on_this_machine(run_worker, netlog):
    run = run_worker("--preflight")
    assert run.status == 0, run.stderr
    assert len(run.lines) == 1
    # The line starts with the stage and pct exactly so, as the application's reader expects.
    assert run.lines[0].startswith('{"stage": "preflight", "pct": 100, "ffmpeg": true, ')
    answer = run.events[0]
    assert list(answer) == ANSWER_KEYS
    assert answer["torch"] == torch.__version__
    assert (answer["cuda_available"], answer["directml_available"], answer["directml_dedicated"]) == \
        (False, False, False)
    cpu_name = f"{os.cpu_count()} hilos lógicos"
    assert (answer["device"], answer["device_label"], answer["gpu_name"]) == ("cpu", f"CPU · {cpu_name}", cpu_name)
    assert answer["device_name"] == (platform.processor() or os.environ.get("PROCESSOR_IDENTIFIER") or "CPU")
    assert list(answer["backends"]) == ["cuda", "directml", "cpu"]
    assert list(answer["backends"]["directml"]) == ["ok", "label", "name", "detail", "dedicated", "adapters"]
    assert answer["backends"]["cpu"] == {"ok": True, "label": "CPU", "name": cpu_name,
                                         "detail": "Siempre disponible. Más lento que GPU."}
    assert answer["audio_separator"] is True and answer["offline"] is True
    assert not netlog.exists()


def test_without_ffmpeg_the_answer_is_followed_by_an_error(run_worker, tmp_path):
    run = run_worker("--preflight", env={"PATH": str(tmp_path)})
    assert run.status == 1
    answer, error = run.events
    assert list(answer) == ANSWER_KEYS
    assert (answer["stage"], answer["pct"], answer["ffmpeg"], answer["device"]) == ("preflight", 100, False, "cpu")
    assert error == {"stage": "error", "pct": 0, "error": "ffmpeg not found in PATH"}


@pytest.mark.parametrize("value", ["  {ffmpeg}  ", "{ffmpeg}"])
def test_ffmpeg_named_by_the_application_is_found_off_the_search_path(run_worker, tmp_path, value):
    run = run_worker("--preflight", env={"PATH": str(tmp_path), "TRAKO_FFMPEG": value.format(ffmpeg=FFMPEG)})
    assert run.status == 0 and run.events[0]["ffmpeg"] is True


def test_refused_device_gives_the_refusal_form(run_worker):
    run = run_worker("--preflight", "--device", "cuda")
    assert run.status == 1
    refusal, error = run.events
    assert list(refusal) == REFUSAL_KEYS
    assert (refusal["stage"], refusal["pct"], refusal["device"], refusal["gpu_name"], refusal["offline"]) == \
        ("preflight", 0, "none", None, True)
    assert (refusal["ffmpeg"], refusal["torch"], refusal["cuda_available"]) == (True, torch.__version__, False)
    assert refusal["error"] == CUDA_REFUSAL
    assert list(refusal["backends"]) == ["cuda", "directml", "cpu"]
    assert error == {"stage": "error", "pct": 0, "error": CUDA_REFUSAL}


@pytest.mark.parametrize("leave_out, as_folder, expected", [
    ([], [], [True, True, True]),
    (["model_bs_roformer_ep_317_sdr_12.9755.yaml"], [], [False, True, True]),
    (["config_mel_band_roformer_karaoke.yaml"], [], [True, False, True]),
    (["config_drumsep_mdx23c.yaml"], [], [True, True, False]),
    ([], ["model_bs_roformer_ep_317_sdr_12.9755.ckpt"], [False, True, True]),  # a folder is no checkpoint
])
def test_model_flags_follow_the_models_folder_of_the_environment(run_worker, tmp_path, leave_out, as_folder,
                                                                 expected):
    folder = models_folder(tmp_path / "models", leave_out=leave_out, as_folder=as_folder)
    run = run_worker("--preflight", env={"TRAKO_MODELS_DIR": str(folder)})
    assert run.status == 0
    assert [run.events[0][flag] for flag in FLAGS] == expected


def test_without_torch_the_only_line_is_the_entry_error(run_worker, tmp_path):
    fake = tmp_path / "site" / "torch"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('No module named torch')\n")
    run = run_worker("--preflight", env={"PYTHONPATH": f"{fake.parent}{os.pathsep}{NETBLOCK}"})
    assert run.status == 1
    assert len(run.events) == 1
    event = run.events[0]
    assert list(event) == ["stage", "pct", "error", "trace"]
    assert event["error"] == "No module named torch" and "ImportError" in event["trace"]


# --- in-process ---------------------------------------------------------------------


def preflight(unmixer, device="auto"):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = unmixer.preflight(device)
    return status, [json.loads(line) for line in out.getvalue().splitlines()]


@pytest.mark.parametrize("missing", list(MODEL_FILES))
def test_one_missing_file_turns_exactly_its_flag_false(unmixer, monkeypatch, tmp_path, missing):
    monkeypatch.setattr(unmixer, "MODELS_DIR", models_folder(tmp_path / "models", leave_out=[missing]))
    status, (answer,) = preflight(unmixer)
    assert status == 0
    assert {flag: answer[flag] for flag in FLAGS} == {flag: flag != MODEL_FILES[missing] for flag in FLAGS}


@pytest.mark.parametrize("name", list(MODEL_FILES))
def test_a_folder_with_a_model_file_name_counts_as_missing(unmixer, monkeypatch, tmp_path, name):
    monkeypatch.setattr(unmixer, "MODELS_DIR", models_folder(tmp_path / "models", as_folder=[name]))
    _, (answer,) = preflight(unmixer)
    assert {flag: answer[flag] for flag in FLAGS} == {flag: flag != MODEL_FILES[name] for flag in FLAGS}


def test_all_model_files_present_and_links_count(unmixer, monkeypatch, tmp_path):
    store = models_folder(tmp_path / "store")
    linked = tmp_path / "models"
    linked.mkdir()
    for name in MODEL_FILES:
        (linked / name).symlink_to(store / name)
    monkeypatch.setattr(unmixer, "MODELS_DIR", linked)
    _, (answer,) = preflight(unmixer)
    assert [answer[flag] for flag in FLAGS] == [True, True, True]


def test_a_missing_checkpoint_stops_the_look_at_its_configuration(unmixer, monkeypatch, tmp_path):
    looked = []
    original = Path.is_file

    def is_file(self):
        looked.append(self.name)
        return original(self)

    folder = models_folder(tmp_path / "models", leave_out=["MDX23C-DrumSep-aufr33-jarredou.ckpt"])
    monkeypatch.setattr(unmixer, "MODELS_DIR", folder)
    monkeypatch.setattr(Path, "is_file", is_file)
    _, (answer,) = preflight(unmixer)
    assert answer["drumsep_model"] is False
    assert "MDX23C-DrumSep-aufr33-jarredou.ckpt" in looked and "config_drumsep_mdx23c.yaml" not in looked


def test_missing_audio_separator_turns_its_flag_false(unmixer, monkeypatch):
    monkeypatch.setitem(sys.modules, "audio_separator", None)
    status, (answer,) = preflight(unmixer)
    assert status == 0 and answer["audio_separator"] is False


def test_answer_on_an_apple_silicon_mac(unmixer, on_mac, monkeypatch):
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    status, (answer,) = preflight(unmixer)
    assert status == 0
    assert (answer["cuda_available"], answer["directml_available"], answer["device"], answer["offline"]) == \
        (False, False, "mps", True)
    assert (answer["device_label"], answer["device_name"], answer["gpu_name"]) == \
        ("Apple GPU (MPS) · Apple GPU (MPS)", "Apple GPU (MPS)", "Apple GPU (MPS)")
    assert list(answer["backends"]) == ["cuda", "directml", "mps", "cpu"]
    assert answer["backends"]["cuda"]["detail"] == "No existe en macOS."


def test_answer_with_a_dedicated_directml_card(unmixer, monkeypatch):
    import hwpicker

    card = hwpicker.BackendInfo(id="directml", ok=True, label="DirectML (AMD/Intel)", name="AMD Radeon RX 6600",
                                detail="Placa dedicada vía DirectX 12.", adapter_index=1, dedicated=True,
                                adapters=("Intel(R) UHD Graphics", "AMD Radeon RX 6600"))
    monkeypatch.setattr(hwpicker, "_probe_directml", lambda: card)
    monkeypatch.setattr(hwpicker, "directml_adapter_name", lambda: "AMD Radeon RX 6600")
    status, (answer,) = preflight(unmixer)
    assert status == 0
    assert (answer["directml_available"], answer["directml_dedicated"], answer["device"]) == (True, True, "directml")
    assert answer["device_label"] == "DirectML (AMD/Intel) · AMD Radeon RX 6600"
    assert answer["device_name"] == answer["gpu_name"] == "AMD Radeon RX 6600"
    assert answer["backends"]["directml"]["adapters"] == ["Intel(R) UHD Graphics", "AMD Radeon RX 6600"]


def test_an_error_other_than_a_refusal_leaves_preflight_for_the_entry(unmixer, monkeypatch):
    import hwpicker

    # A probe without a "cuda" entry fails in native code, with no Python frame to trace.
    monkeypatch.setattr(hwpicker, "probe_backends", lambda: {})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = unmixer.main(["--preflight"])
    assert status == 1
    (event,) = [json.loads(line) for line in out.getvalue().splitlines()]
    assert list(event) == ["stage", "pct", "error", "trace"]
    assert event["error"] == "'cuda'" and event["trace"].endswith("KeyError: 'cuda'\n")


def test_a_non_runtime_error_of_detect_device_is_not_a_refusal(unmixer, monkeypatch):
    import hwpicker

    def broken(requested):
        raise ValueError("not a refusal")

    monkeypatch.setattr(hwpicker, "detect_device", broken)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(ValueError):
        unmixer.preflight("auto")
    assert out.getvalue() == ""
