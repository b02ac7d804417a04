# SPDX-License-Identifier: MIT
"""The RoFormer, karaoke and DrumSep stages in-process, running tiny models
through the real audio-separator with the network blocked: offline loading
under the worker's file names, output naming, progress, the Apple GPU retry,
and what a missing or unfitting model file does."""
import shutil
import socket
from pathlib import Path

import pytest
import soundfile

from audio_fixtures import noise_wav
from tiny_roformer import (DRUM_PIECES, DRUMSEP_CKPT, DRUMSEP_YAML, KARAOKE_CKPT, KARAOKE_YAML, ROFORMER_CKPT,
                           build_tiny_drumsep, build_tiny_roformer)

ROFORMER_YAML = Path(ROFORMER_CKPT).with_suffix(".yaml").name
RETRY_MESSAGE = "La placa de video fall\u00f3; sigo con el procesador (tarda m\u00e1s)"


@pytest.fixture(autouse=True)
def few_threads():
    """These models are tiny: on a shared machine PyTorch's full thread pool
    spends far longer waiting for cores than computing."""
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(before)


@pytest.fixture
def connections(monkeypatch):
    """Every network connection attempted from here on (all are refused)."""
    seen = []

    def refuse(self, address, *args, **kwargs):
        seen.append(address)
        raise OSError(f"network blocked in tests: {address!r}")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket.socket, "connect_ex", refuse)
    return seen


@pytest.fixture
def models(unmixer, monkeypatch, separator_models):
    monkeypatch.setattr(unmixer, "MODELS_DIR", separator_models)
    return separator_models


@pytest.fixture
def own_models(unmixer, monkeypatch, separator_models, tmp_path):
    """A private copy of the models folder, for tests that damage it."""
    folder = tmp_path / "models"
    shutil.copytree(separator_models, folder)
    monkeypatch.setattr(unmixer, "MODELS_DIR", folder)
    return folder


@pytest.fixture
def wav(tmp_path):
    """The job's input WAV in its work folder: 2 s of stereo noise."""
    return noise_wav(tmp_path / "work" / "input.wav", seconds=2.0, amplitude=0.3)


def frames(path):
    info = soundfile.info(str(path))
    return info.frames, info.channels, info.samplerate


def test_bs_roformer_stage_writes_vocals_and_instrumental(unmixer, models, events, job, wav, connections):
    parts = unmixer.separate_roformer(wav, wav.parent.parent, "cpu", "wav", wav)
    raw = wav.parent / "_roformer_raw"
    assert parts == {"vocals": raw / "vocals.wav", "instrumental": raw / "instrumental.wav"}
    assert list(parts) == ["vocals", "instrumental"]
    assert sorted(p.name for p in raw.iterdir()) == ["instrumental.wav", "vocals.wav"]
    for path in parts.values():
        assert path.is_absolute()
        assert frames(path) == frames(wav)
    assert events[0] == {"stage": "load", "pct": 18, "message": "Cargando BS-RoFormer en cpu (cach\u00e9 local)",
                         "model": ROFORMER_CKPT, "device": "cpu"}
    assert events[1] == {"stage": "separate", "pct": 40, "message": "Ejecutando BS-RoFormer"}
    assert all(e["stage"] == "separate" and 40 <= e["pct"] < 55 for e in events[1:])
    assert job["device_used"] is None  # only the Apple GPU run records its device
    assert connections == []
    assert not (models / "download_checks.json").exists()  # no model list was needed or fetched


def test_karaoke_stage_uses_its_own_configuration_name(unmixer, models, events, job, wav, connections):
    # audio-separator's own list pairs this checkpoint with another YAML name;
    # the worker's folder holds KARAOKE_YAML.
    raw = wav.parent / "_kitdj_raw" / "karaoke"
    parts = unmixer.separate_roformer(wav, wav.parent.parent, "directml", "wav", wav, keep_raw_dir=raw,
                                      ckpt=unmixer.KARAOKE_CKPT, label="Mel-RoFormer karaoke (lead / coros)",
                                      pct_range=(62, 72))
    assert (unmixer.KARAOKE_CKPT, unmixer.KARAOKE_YAML) == (KARAOKE_CKPT, KARAOKE_YAML)
    assert parts == {"vocals": raw / "vocals.wav", "instrumental": raw / "instrumental.wav"}
    assert events[:3] == [
        {"stage": "load", "pct": 62,
         "message": "RoFormer en CPU (DirectML no soportado aqu\u00ed); Demucs puede usar GPU AMD/Intel",
         "device": "directml"},
        {"stage": "load", "pct": 62, "message": "Cargando Mel-RoFormer karaoke (lead / coros) en cpu (cach\u00e9 local)",
         "model": KARAOKE_CKPT, "device": "cpu"},
        {"stage": "separate", "pct": 62, "message": "Ejecutando Mel-RoFormer karaoke (lead / coros)"},
    ]
    assert not [e for e in events if "notice" in e]
    assert connections == []


def test_drum_split_yields_six_pieces_for_the_kit_pipeline(unmixer, models, events, job, tmp_path, connections):
    drums = noise_wav(tmp_path / "work" / "drums.wav", seconds=2.0, amplitude=0.3)
    raw = tmp_path / "work" / "_kitdj_raw" / "drumsep"
    files = unmixer.run_drumsep(drums, raw, "directml")
    assert (unmixer.DRUMSEP_CKPT, unmixer.DRUMSEP_YAML) == (DRUMSEP_CKPT, DRUMSEP_YAML)
    assert files == [str(raw / f"{piece.lower()}.wav") for piece in DRUM_PIECES]
    # The kit pipeline picks kick and snare by name.
    kick, snare = unmixer._find_output(files, "kick"), unmixer._find_output(files, "snare")
    assert (kick, snare) == (raw / "kick.wav", raw / "snare.wav")
    for path in files:
        assert frames(path) == frames(drums)
    assert events[:2] == [
        {"stage": "load", "pct": 72, "message": "Cargando DrumSep MDX23C en cpu (cach\u00e9 local)",
         "model": DRUMSEP_CKPT, "device": "cpu"},
        {"stage": "separate", "pct": 76, "message": "Ejecutando DrumSep (kit de bater\u00eda)"},
    ]
    assert all(76 <= e["pct"] < 88 for e in events[1:])
    assert connections == []


def test_earlier_files_in_the_drum_folder_are_not_reported(unmixer, models, events, tmp_path):
    drums = noise_wav(tmp_path / "drums.wav", seconds=1.0)
    raw = tmp_path / "drumsep"
    raw.mkdir()
    (raw / "kick_old_run.wav").write_bytes(b"old")
    files = unmixer.run_drumsep(drums, raw, "cpu")
    assert len(files) == 6 and str(raw / "kick_old_run.wav") not in files


def test_stale_outputs_in_the_current_folder_are_never_picked(unmixer, models, events, wav, tmp_path, monkeypatch):
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    for name in ("vocals.wav", "instrumental.wav"):
        (elsewhere / name).write_bytes(b"stale")
    monkeypatch.chdir(elsewhere)
    parts = unmixer.separate_roformer(wav, tmp_path, "cpu", "wav", wav)
    assert parts == {"vocals": wav.parent / "_roformer_raw" / "vocals.wav",
                     "instrumental": wav.parent / "_roformer_raw" / "instrumental.wav"}


@pytest.fixture
def apple_gpu_fails_once(monkeypatch):
    """The first separation fails as the Apple GPU would (raising, or writing
    nothing); later ones run the real model. Records each separator's device
    and autocast setting when its model loads."""
    from audio_separator.separator import Separator

    calls = {"separations": 0, "loads": [], "mode": None}
    real_separate, real_load = Separator.separate, Separator.load_model

    def separate(self, *args, **kwargs):
        calls["separations"] += 1
        if calls["separations"] == 1:
            if calls["mode"] == "raise":
                raise RuntimeError("MPS backend out of memory")
            return []
        return real_separate(self, *args, **kwargs)

    def load_model(self, *args, **kwargs):
        calls["loads"].append((str(self.torch_device), self.use_autocast))
        return real_load(self, *args, **kwargs)

    monkeypatch.setattr(Separator, "separate", separate)
    monkeypatch.setattr(Separator, "load_model", load_model)
    return calls


@pytest.mark.parametrize("mode, detail", [
    ("raise", "RuntimeError: MPS backend out of memory"),
    ("nothing", "the Apple GPU run produced no output files (usually out of memory)"),
])
def test_apple_gpu_failure_reruns_the_real_model_on_the_cpu(unmixer, models, events, job, wav, apple_gpu_fails_once,
                                                            mode, detail):
    apple_gpu_fails_once["mode"] = mode
    parts = unmixer.separate_roformer(wav, wav.parent, "mps", "wav", wav)
    assert all(path.is_file() for path in parts.values())
    assert events[0]["message"] == "Cargando BS-RoFormer en mps (cach\u00e9 local)"
    [notice] = [e for e in events if "notice" in e]
    assert notice == {"stage": "separate", "pct": 40, "message": RETRY_MESSAGE, "notice": "device_fallback",
                      "device": "cpu", "detail": detail}
    # The retry is pinned to the CPU before its model loads, without autocast.
    cpu_load = apple_gpu_fails_once["loads"][1]
    assert cpu_load == ("cpu", False)
    assert apple_gpu_fails_once["loads"][0][1] is True  # the Apple GPU run asked for autocast
    assert (job["device_used"], job["device_fallback"]) == ("cpu", True)


def test_drum_split_missing_pieces_on_the_apple_gpu_is_redone(unmixer, models, events, job, tmp_path, monkeypatch):
    from audio_separator.separator import Separator

    real_separate = Separator.separate
    runs = []

    def separate(self, *args, **kwargs):
        files = real_separate(self, *args, **kwargs)
        runs.append(files)
        return files[:5] if len(runs) == 1 else files

    monkeypatch.setattr(Separator, "separate", separate)
    drums = noise_wav(tmp_path / "drums.wav", seconds=1.0)
    files = unmixer.run_drumsep(drums, tmp_path / "raw", "mps")
    assert len(runs) == 2 and len(files) == 6
    [notice] = [e for e in events if "notice" in e]
    assert notice["pct"] == 76 and notice["detail"].startswith("the Apple GPU run produced no output files")
    assert (job["device_used"], job["device_fallback"]) == ("cpu", True)


@pytest.mark.parametrize("stage, missing", [
    ("roformer", ROFORMER_YAML),
    ("roformer", ROFORMER_CKPT),
    ("karaoke", KARAOKE_YAML),
    ("drumsep", DRUMSEP_YAML),
    ("drumsep", DRUMSEP_CKPT),
])
def test_a_missing_model_file_is_named_and_never_downloaded(unmixer, own_models, events, job, wav, connections,
                                                            stage, missing):
    (own_models / missing).unlink()
    with pytest.raises(FileNotFoundError) as raised:
        if stage == "drumsep":
            unmixer.run_drumsep(wav, wav.parent / "raw", "mps")
        else:
            ckpt = unmixer.KARAOKE_CKPT if stage == "karaoke" else unmixer.ROFORMER_CKPT
            unmixer.separate_roformer(wav, wav.parent, "mps", "wav", wav, ckpt=ckpt)
    assert str(raised.value) == f"Falta el archivo de modelo local {missing} en {own_models}"
    assert connections == []
    assert not [e for e in events if "notice" in e]  # a missing file is not retried on the CPU
    assert sorted(p.name for p in own_models.iterdir()) == sorted(
        {ROFORMER_CKPT, ROFORMER_YAML, KARAOKE_CKPT, KARAOKE_YAML, DRUMSEP_CKPT, DRUMSEP_YAML} - {missing})


def test_unfitting_drum_checkpoint_is_an_error_not_an_exit(unmixer, own_models, events, wav, connections):
    # Weights saved from a 12-channel model under a YAML that says 8: audio-separator
    # asks the process to exit; the stage reports the load failure instead.
    build_tiny_drumsep(own_models, num_channels=12, config_channels=8)
    with pytest.raises(RuntimeError) as raised:
        unmixer.run_drumsep(wav, wav.parent / "raw", "cpu")
    text = str(raised.value)
    assert text.startswith(f"audio-separator could not load {DRUMSEP_CKPT}: RuntimeError: Error(s) in loading")
    assert "size mismatch" in text
    assert isinstance(raised.value.__cause__, SystemExit)
    assert not (wav.parent / "raw").exists() or not any((wav.parent / "raw").iterdir())


@pytest.mark.parametrize("ckpt", [ROFORMER_CKPT, DRUMSEP_CKPT])
def test_garbage_checkpoint_is_an_ordinary_error(unmixer, own_models, events, wav, ckpt):
    (own_models / ckpt).write_bytes(b"not a checkpoint at all")
    with pytest.raises(Exception) as raised:
        if ckpt == DRUMSEP_CKPT:
            unmixer.run_drumsep(wav, wav.parent / "raw", "cpu")
        else:
            unmixer.separate_roformer(wav, wav.parent, "cpu", "wav", wav)
    assert "load" in str(raised.value).lower()  # PyTorch's or audio-separator's words on the failed load


def test_tiny_checkpoints_fit_audio_separators_classes(separator_models, tmp_path):
    """The fixture checks itself: the saved weights load into the classes their
    YAML names, by audio-separator's own loader."""
    import logging

    from audio_separator.separator import Separator

    for ckpt, yaml, klass in [(ROFORMER_CKPT, ROFORMER_YAML, "BSRoformer"),
                              (KARAOKE_CKPT, KARAOKE_YAML, "MelBandRoformer"),
                              (DRUMSEP_CKPT, DRUMSEP_YAML, "TFC_TDF_net")]:
        separator = Separator(log_level=logging.ERROR, model_file_dir=str(separator_models), output_dir=str(tmp_path))
        separator.download_model_files = lambda name, yaml=yaml: (
            name, "MDXC", name, str(separator_models / name), str(separator_models / yaml))
        separator.load_model(model_filename=ckpt)
        assert type(separator.model_instance.model_run).__name__ == klass
