# SPDX-License-Identifier: MIT
"""The CPU retry policy after a GPU failure, and the CPU thread set-up (which
runs in a fresh interpreter: PyTorch lets a process set its inter-op threads once)."""
import json
import pickle
import subprocess
import sys
from pathlib import Path

import hwpicker
import numpy as np
import pytest
import soundfile
from conftest import WORKER_DIR, busy_machine, worker_env


class SoundfileStyleError(Exception):
    pass


SoundfileStyleError.__module__ = "soundfile_extra"


@pytest.mark.parametrize("exc, retry", [
    # bad input: the CPU would fail the same way
    (FileNotFoundError(2, "No such file or directory", "song.wav"), False),
    (PermissionError("denied"), False),
    (IsADirectoryError("a folder"), False),
    (KeyError("state_dict"), False),
    (pickle.UnpicklingError("invalid load key, '<'."), False),
    (soundfile.LibsndfileError(1, "Format not recognised."), False),
    (soundfile.SoundFileRuntimeError("anything at all"), False),
    (SoundfileStyleError("anything"), False),  # any module whose name starts with soundfile
    (RuntimeError("Error opening 'x.wav': System error."), False),
    (RuntimeError("ERROR OPENING file"), False),
    (RuntimeError("PytorchStreamReader failed reading zip archive: failed finding central directory"), False),
    (ValueError("Invalid Load Key, 'x'."), False),
    (RuntimeError("Premium expects non-empty stereo audio at 44100 Hz"), False),
    (RuntimeError("[Errno 2] No such file: 'model.ckpt'"), False),
    (RuntimeError("Invalid load \u212aey"), False),  # the Kelvin sign lower-cases to k
    # GPU trouble: worth a CPU run
    (RuntimeError("Format not recognized"), True),  # spelt with a z: not a marker
    (RuntimeError("MPS backend out of memory (MPS allocated: 17.00 GB)"), True),
    (RuntimeError("Invalid buffer size: 4.50 GB"), True),
    (RuntimeError("MPSGraph does not support tensor dims larger than INT_MAX"), True),
    (TypeError("Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support float64."), True),
    (RuntimeError(""), True),
    (Exception(), True),
])
def test_cpu_retry_can_help(exc, retry):
    assert hwpicker.cpu_retry_can_help(exc) is retry


def test_only_the_error_itself_is_examined():
    try:
        try:
            raise FileNotFoundError("missing")
        except FileNotFoundError as cause:
            raise RuntimeError("MPS failed") from cause
    except RuntimeError as exc:
        assert hwpicker.cpu_retry_can_help(exc) is True


def threads_in_child(setup):
    code = (f"import json, os, sys\nsys.path.insert(0, {str(WORKER_DIR)!r})\n{setup}\n"
            "import hwpicker, torch\nhwpicker.configure_cpu_threads()\n"
            "print(json.dumps([torch.get_num_threads(), torch.get_num_interop_threads()]))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=worker_env(),
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("count, intra, inter", [
    (None, 1, 1),
    (1, 1, 1),
    (4, 3, 1),
    (8, 7, 3),
    (12, 11, 4),
])
def test_thread_counts(count, intra, inter):
    assert threads_in_child(f"os.cpu_count = lambda: {count!r}") == [intra, inter]


def test_a_second_set_up_keeps_the_counts():
    # The second inter-op setter call is refused by PyTorch; the refusal is swallowed.
    assert threads_in_child("import hwpicker, torch\nos.cpu_count = lambda: 6\nhwpicker.configure_cpu_threads()") \
        == [5, 2]


def test_set_up_without_torch_returns_quietly(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    assert hwpicker.configure_cpu_threads() is None


# The tiny HTDemucs's output for a fixed mix, three passes, as the worker's
# interpreter computes it: its module imported first, as the launcher does,
# and its thread pools set up for eight processors.
MODEL_PASSES = """
import os, sys
import numpy as np
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import unmixer
import hwpicker, torch
from tiny_models import FOUR, tiny_htdemucs
os.cpu_count = lambda: 8
hwpicker.configure_cpu_threads()
model, _ = tiny_htdemucs(FOUR, 0)
torch.manual_seed(1)
mix = torch.randn(1, 2, 4 * 44100) * 0.1
with torch.no_grad():
    np.save(sys.argv[3], torch.stack([model(mix) for _ in range(3)]).numpy())
"""


def test_a_machine_busy_beyond_its_processors_changes_nothing_the_model_computes(tmp_path):
    """With OpenMP allowed to give PyTorch's steps fewer threads by the load
    average, the model's output on a busy machine came back NaN (four silent
    stems) or off; the worker computes it whole whatever its environment asks."""
    out = {}
    for name, env in (("quiet", {"OMP_DYNAMIC": "false"}), ("busy", busy_machine())):
        out[name] = tmp_path / f"{name}.npy"
        proc = subprocess.run([sys.executable, "-c", MODEL_PASSES, str(WORKER_DIR), str(Path(__file__).parent),
                               str(out[name])], capture_output=True, text=True, env=worker_env(env), timeout=600)
        assert proc.returncode == 0, proc.stderr
    quiet, busy = np.load(out["quiet"]), np.load(out["busy"])
    assert np.isfinite(quiet).all() and 0 < np.abs(quiet).max() < 1
    for i, computed in enumerate(busy):
        assert np.isfinite(computed).all(), f"pass {i}: NaN or infinite values"
        np.testing.assert_allclose(computed, quiet[i], rtol=0, atol=1e-6, err_msg=f"pass {i}")
