# SPDX-License-Identifier: MIT
"""separate_clearvoice: the premium two-stem separation, end to end with a tiny
BS-RoFormer checkpoint through audio-separator's real loader, and its GPU-to-CPU
retry with audio-separator replaced by a stand-in (no GPU here)."""
import logging
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf
import torch

from conftest import WORKER_DIR
from tiny_roformer import ROFORMER_CKPT, build_tiny_roformer, seed_download_checks
from audio_fixtures import expression_wav

MISSING_MODEL = "Voz + Instrumental Premium necesita el modelo BS-RoFormer y su configuraci\u00f3n locales."
PROGRESS = "Separando voz e instrumental \u00b7 Premium"
RETRY = {"stage": "separate", "pct": 30, "message": "Memoria GPU insuficiente. Continuando Premium en CPU."}
SETTINGS_KEYS = ["profile", "checkpoint", "precision", "overlap_windows", "chunk_samples", "sample_rate", "device",
                 "shared_gain"]


@pytest.fixture
def hwpicker():
    """The compute-backend module clearvoice imports at call time."""
    import hwpicker as module

    return module


@pytest.fixture
def clearvoice():
    import clearvoice as module

    return module


@pytest.fixture(scope="session")
def tiny_models(tmp_path_factory):
    models = tmp_path_factory.mktemp("models")
    build_tiny_roformer(models)
    return models


@pytest.fixture
def song(tmp_path):
    work = tmp_path / "trako-kovi-work"
    work.mkdir()
    return expression_wav(work / "input.wav", seconds=2.5)


def read(path):
    return sf.read(str(path), dtype="float32", always_2d=True)[0]


# --- end to end with the tiny checkpoint --------------------------------------


@pytest.mark.parametrize("device", ["cpu", "directml"])
def test_tiny_checkpoint_renders_both_stems_on_the_cpu(clearvoice, hwpicker, tiny_models, song, device, monkeypatch):
    log = []
    real_threads = hwpicker.configure_cpu_threads
    monkeypatch.setattr(hwpicker, "configure_cpu_threads", lambda: (log.append("threads"), real_threads())[1])

    paths, settings = clearvoice.separate_clearvoice(song, tiny_models, ROFORMER_CKPT, device, log.append)

    # 441 * (101 - 1) samples of native context, four windows per sample.
    assert list(settings) == SETTINGS_KEYS
    assert settings == {
        "profile": "clearvoice",
        "checkpoint": ROFORMER_CKPT,
        "precision": "float32",
        "overlap_windows": 4,
        "chunk_samples": 44100,
        "sample_rate": 44100,
        "device": "cpu",
        "shared_gain": settings["shared_gain"],
    }
    gain = settings["shared_gain"]
    assert isinstance(gain, float) and 0 < gain <= 1.0

    # DirectML maps to the CPU: threads are set before the load event.
    assert log[0] == "threads"
    assert log[1] == {"stage": "load", "pct": 18, "message": "Cargando BS-RoFormer Premium \u00b7 cpu \u00b7 float32"}
    progress = log[2:]
    assert all(e["stage"] == "separate" and e["message"] == PROGRESS and list(e) == ["stage", "pct", "message"]
               for e in progress)
    pcts = [e["pct"] for e in progress]
    assert pcts == sorted(set(pcts)) and pcts[-1] == 80 and pcts[0] >= 30

    assert list(paths) == ["vocals", "instrumental"]
    assert paths == {"vocals": song.parent / "premium-vocals.wav",
                     "instrumental": song.parent / "premium-instrumental.wav"}
    mix = read(song)
    vocals, instrumental = read(paths["vocals"]), read(paths["instrumental"])
    for path in paths.values():
        info = sf.info(str(path))
        assert (info.subtype, info.channels, info.samplerate, info.frames) == ("FLOAT", 2, 44100, len(mix))
    # Whatever the random model says, the instrumental is the mix minus the vocals.
    assert np.abs(vocals).max() > 1e-4
    np.testing.assert_allclose(vocals + instrumental, mix * gain, rtol=0, atol=1e-5)
    assert max(np.abs(vocals).max(), np.abs(instrumental).max()) <= 0.999 + 1e-6


def test_tiny_checkpoint_is_readable_by_the_stock_loader_offline(tiny_models, tmp_path):
    """The fixture checks itself: audio-separator's own download_model_files
    finds the checkpoint through the seeded list, with sockets blocked."""
    from audio_separator.separator import Separator

    models = tmp_path / "models"
    build_tiny_roformer(models)
    seed_download_checks(models)
    separator = Separator(log_level=logging.ERROR, model_file_dir=str(models), output_dir=str(tmp_path))
    separator.load_model(model_filename=ROFORMER_CKPT)
    assert type(separator.model_instance.model_run).__name__ == "BSRoformer"


def mismatched_weights(checkpoint):
    import yaml

    config = yaml.safe_load(checkpoint.with_suffix(".yaml").read_text(encoding="utf-8"))
    config["model"]["dim"] = 32  # the weights were saved from a 16-wide model
    checkpoint.with_suffix(".yaml").write_text(yaml.safe_dump(config), encoding="utf-8")


@pytest.mark.parametrize(
    "damage, raised",
    [
        (lambda ckpt: ckpt.write_bytes(b"not a checkpoint"), RuntimeError),
        # audio-separator ends a failed RoFormer load with sys.exit(1); that
        # becomes an ordinary failure, so the job ends with its error event.
        (mismatched_weights, RuntimeError),
    ],
    ids=["garbage", "weights-do-not-fit-config"],
)
def test_loading_failures_propagate_unchanged(clearvoice, hwpicker, tmp_path, song, damage, raised):
    checkpoint = build_tiny_roformer(tmp_path / "models")
    damage(checkpoint)
    events = []
    with pytest.raises(raised):
        clearvoice.separate_clearvoice(song, checkpoint.parent, ROFORMER_CKPT, "cpu", events.append)
    assert [e["stage"] for e in events] == ["load"]
    assert not (song.parent / "premium-vocals.wav").exists()


@pytest.mark.parametrize("present", [[], [".ckpt"], [".yaml"]], ids=["nothing", "no-yaml", "no-ckpt"])
def test_missing_checkpoint_or_configuration_fails_before_any_event(clearvoice, hwpicker, tmp_path, present):
    models = tmp_path / "models"
    models.mkdir()
    for suffix in present:
        (models / ROFORMER_CKPT).with_suffix(suffix).write_bytes(b"x")
    song = expression_wav(tmp_path / "input.wav", seconds=0.1)
    events = []
    with pytest.raises(RuntimeError) as error:
        clearvoice.separate_clearvoice(song, models, ROFORMER_CKPT, "cpu", events.append)
    assert str(error.value) == MISSING_MODEL
    assert events == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["input.wav", "models"]


def test_a_folder_named_like_the_checkpoint_is_no_checkpoint(clearvoice, hwpicker, tmp_path):
    models = tmp_path / "models"
    (models / ROFORMER_CKPT).mkdir(parents=True)
    (models / ROFORMER_CKPT).with_suffix(".yaml").write_text("{}")
    with pytest.raises(RuntimeError, match="^Voz \\+ Instrumental Premium"):
        clearvoice.separate_clearvoice(tmp_path / "input.wav", models, ROFORMER_CKPT, "cpu", print)


def test_missing_dependency_fails_first(clearvoice, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "hwpicker", None)
    events = []
    with pytest.raises(ImportError):
        clearvoice.separate_clearvoice(tmp_path / "input.wav", tmp_path, ROFORMER_CKPT, "cpu", events.append)
    assert events == []


def test_exactly_five_arguments(clearvoice, tmp_path):
    with pytest.raises(TypeError):
        clearvoice.separate_clearvoice(tmp_path / "a.wav", tmp_path, ROFORMER_CKPT, "cpu")
    with pytest.raises(TypeError):
        clearvoice.separate_clearvoice(tmp_path / "a.wav", tmp_path, ROFORMER_CKPT, "cpu", print, shifts=1)


def test_importing_the_module_loads_no_heavy_package():
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import clearvoice;"
        "print(sorted(m for m in ('torch', 'numpy', 'soundfile', 'audio_separator', 'hwpicker') if m in sys.modules));"
        "print(clearvoice.OVERLAP, sorted(n for n in vars(clearvoice) if not n.startswith('_')))"
    )
    out = subprocess.run([sys.executable, "-c", code, str(WORKER_DIR)], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == ["[]", "4 ['OVERLAP', 'RIFF_LARGEST_DATA', 'render_pair', 'separate_clearvoice']"]


# --- the GPU paths, with audio-separator replaced -----------------------------


class StandInModel(torch.nn.Module):
    """The loaded vocal model: halves the mix; records moves to the CPU and what each call saw."""

    def __init__(self, log):
        super().__init__()
        self.log = log
        self.weight = torch.nn.Parameter(torch.tensor(0.5))
        self.calls = []

    def cpu(self):
        self.log.append("model.cpu")
        return super().cpu()

    def forward(self, x):
        self.calls.append((x.device.type, x.dtype, self.weight.dtype, torch.is_autocast_enabled()))
        return x * self.weight


def stand_in_separator(log, model, *, hop=100, dim_t=5, ask_for=None):
    """audio-separator's Separator as far as clearvoice uses it: four keyword
    arguments, torch_device, load_model asking download_model_files for the
    files, and model_instance with the configuration and the model."""

    class Separator:
        def __init__(self, **kwargs):
            log.append(("Separator", kwargs))
            self.torch_device = None
            self.model_friendly_name = None

        def load_model(self, model_filename="default.ckpt"):
            log.append(("load_model", model_filename, self.torch_device))
            files = self.download_model_files(ask_for or model_filename)
            log.append(("files", files, self.model_friendly_name))
            self.model_instance = types.SimpleNamespace(
                model_data_cfgdict={"model": {"stft_hop_length": hop}, "inference": {"dim_t": dim_t}},
                model_run=model,
            )

    return Separator


@pytest.fixture
def gpu_setup(monkeypatch, hwpicker, clearvoice, tmp_path):
    """A stand-in separator and model, the real renderer behind a wrapper whose
    first call can fail as a GPU render would, and every step logged in order."""
    import audio_separator.separator

    models = tmp_path / "models"
    models.mkdir()
    (models / ROFORMER_CKPT).write_bytes(b"weights")
    (models / ROFORMER_CKPT).with_suffix(".yaml").write_text("model: {}\n")
    song = expression_wav(tmp_path / "input.wav", seconds=0.05)
    log = []
    model = StandInModel(log)
    real_render = clearvoice.render_pair
    failures = []

    def render(model_arg, wav_path, device, chunk_size, emit):
        log.append(("render", device, chunk_size, model_arg is model))
        if failures:
            raise failures.pop(0)
        return real_render(model_arg, wav_path, device, chunk_size, emit)

    monkeypatch.setattr(audio_separator.separator, "Separator", stand_in_separator(log, model))
    monkeypatch.setattr(clearvoice, "render_pair", render)
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: log.append("empty_cache cuda"))
    monkeypatch.setattr(torch.mps, "empty_cache", lambda: log.append("empty_cache mps"))
    monkeypatch.setattr(hwpicker, "configure_cpu_threads", lambda: log.append("threads"))
    return types.SimpleNamespace(models=models, song=song, log=log, model=model, failures=failures)


def run(clearvoice, setup, device):
    return clearvoice.separate_clearvoice(setup.song, setup.models, ROFORMER_CKPT, device, setup.log.append)


def test_separator_is_built_with_local_files_only(clearvoice, gpu_setup):
    paths, settings = run(clearvoice, gpu_setup, "cpu")
    log = gpu_setup.log
    assert log[0] == "threads"
    assert log[1] == {"stage": "load", "pct": 18, "message": "Cargando BS-RoFormer Premium \u00b7 cpu \u00b7 float32"}
    assert log[2] == ("Separator", {"log_level": logging.ERROR, "model_file_dir": str(gpu_setup.models),
                                    "output_dir": str(gpu_setup.song.parent), "use_autocast": False})
    assert log[3] == ("load_model", ROFORMER_CKPT, torch.device("cpu"))
    checkpoint = gpu_setup.models / ROFORMER_CKPT
    assert log[4] == ("files", (ROFORMER_CKPT, "MDXC", "BS-RoFormer Premium", str(checkpoint),
                                str(checkpoint.with_suffix(".yaml"))), "BS-RoFormer Premium")
    # 100 * (5 - 1) = 400 samples of context.
    assert log[5] == ("render", "cpu", 400, True)
    assert settings["chunk_samples"] == 400 and settings["shared_gain"] == 1.0
    np.testing.assert_allclose(read(paths["vocals"]), 0.5 * read(gpu_setup.song), rtol=0, atol=1e-6)


def test_a_request_for_another_checkpoint_is_refused(clearvoice, hwpicker, gpu_setup, monkeypatch):
    import audio_separator.separator

    monkeypatch.setattr(audio_separator.separator, "Separator",
                        stand_in_separator(gpu_setup.log, gpu_setup.model, ask_for="UVR-MDX-NET-Inst_HQ_3.onnx"))
    with pytest.raises(RuntimeError) as error:
        run(clearvoice, gpu_setup, "cpu")
    assert str(error.value) == "Unexpected Premium checkpoint"


def test_a_context_the_overlap_cannot_split_fails(clearvoice, hwpicker, gpu_setup, monkeypatch):
    import audio_separator.separator

    # 441 * (100 - 1) = 43659 samples: not a multiple of 4.
    monkeypatch.setattr(audio_separator.separator, "Separator",
                        stand_in_separator(gpu_setup.log, gpu_setup.model, hop=441, dim_t=100))
    with pytest.raises(RuntimeError) as error:
        run(clearvoice, gpu_setup, "cpu")
    assert str(error.value) == "RoFormer context must be divisible by the Premium overlap"


@pytest.mark.parametrize("device", ["cuda", "mps"])
def test_gpu_memory_failure_is_rendered_again_on_the_cpu(clearvoice, gpu_setup, device):
    failure = (torch.cuda.OutOfMemoryError("CUDA out of memory. Tried to allocate 1.20 GiB") if device == "cuda"
               else RuntimeError("MPS backend out of memory (MPS allocated: 17.00 GB)"))
    gpu_setup.failures.append(failure)

    paths, settings = run(clearvoice, gpu_setup, device)

    log = gpu_setup.log
    load = {"stage": "load", "pct": 18, "message": f"Cargando BS-RoFormer Premium \u00b7 {device} \u00b7 fp16 autocast"}
    assert log[0] == load
    assert log[2][2] == torch.device(device)  # load_model saw the GPU device
    steps = [e for e in log[4:] if not (isinstance(e, dict) and e.get("message") == PROGRESS)]
    assert steps == [
        ("render", device, 400, True),
        "model.cpu",
        f"empty_cache {device}",
        "threads",
        RETRY,
        ("render", "cpu", 400, True),
    ]
    progress = [e["pct"] for e in log if isinstance(e, dict) and e.get("message") == PROGRESS]
    assert progress[-1] == 80
    # The second render really ran on the CPU, in float32, without autocast.
    assert set(gpu_setup.model.calls) == {("cpu", torch.float32, torch.float32, False)}
    assert settings["device"] == "cpu" and settings["precision"] == "float32"
    assert list(settings) == SETTINGS_KEYS
    np.testing.assert_allclose(read(paths["vocals"]), 0.5 * read(gpu_setup.song), rtol=0, atol=1e-6)


class Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize(
    "device, failure",
    [
        # CUDA: only PyTorch's out-of-memory error is retried.
        ("cuda", RuntimeError("CUDA error: an illegal memory access was encountered")),
        ("cuda", RuntimeError("CUDA out of memory")),  # the text alone is not the out-of-memory error
        # MPS: the retry policy refuses errors that point at the input.
        ("mps", RuntimeError("Premium expects non-empty stereo audio at 44100 Hz")),
        ("mps", FileNotFoundError("No such file or directory: 'input.wav'")),
        ("mps", KeyError("state_dict")),
        # The CPU is never retried, out of memory or not.
        ("cpu", torch.cuda.OutOfMemoryError("CUDA out of memory")),
        ("cpu", RuntimeError("RoFormer produced non-finite samples")),
        # Interrupts pass through untouched.
        ("mps", Interrupt()),
        ("cuda", Interrupt()),
    ],
    ids=lambda v: v if isinstance(v, str) else type(v).__name__,
)
def test_failures_that_are_not_retried_propagate_unchanged(clearvoice, gpu_setup, device, failure):
    gpu_setup.failures.append(failure)
    with pytest.raises(BaseException) as raised:
        run(clearvoice, gpu_setup, device)
    assert raised.value is failure
    assert [e for e in gpu_setup.log if isinstance(e, tuple) and e[0] == "render"] == [("render", device, 400, True)]
    assert RETRY not in gpu_setup.log and "model.cpu" not in gpu_setup.log


def test_non_finite_output_on_mps_is_retried_on_the_cpu(clearvoice, gpu_setup):
    gpu_setup.failures.append(RuntimeError("RoFormer produced non-finite samples"))
    _, settings = run(clearvoice, gpu_setup, "mps")
    assert RETRY in gpu_setup.log and settings["device"] == "cpu"


def test_a_failed_cpu_retry_fails_the_call(clearvoice, gpu_setup):
    second = RuntimeError("CPU render failed")
    gpu_setup.failures += [torch.cuda.OutOfMemoryError("CUDA out of memory"), second]
    with pytest.raises(RuntimeError) as raised:
        run(clearvoice, gpu_setup, "cuda")
    assert raised.value is second
    assert [e[1] for e in gpu_setup.log if isinstance(e, tuple) and e[0] == "render"] == ["cuda", "cpu"]
