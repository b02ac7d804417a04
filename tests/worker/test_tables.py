# SPDX-License-Identifier: MIT
"""Loading the worker module: folders, tables and the job state."""
import json
import subprocess
import sys

import pytest

from conftest import WORKER_DIR, worker_env

PROFILES = ["fast", "quality", "max", "six", "six_max", "roformer", "hybrid", "six_premium", "kit_dj", "sing"]
MODELS = ["htdemucs", "htdemucs_ft", "htdemucs_6s", "hdemucs_mmi", "mdx_extra", "bs_roformer",
          "hybrid_roformer", "hybrid_roformer_6s", "kit_dj", "sing"]


def load_in_child(code, env=None):
    """Imports unmixer in a fresh interpreter and returns what `code` prints as JSON."""
    script = f"import json, sys\nsys.path.insert(0, {str(WORKER_DIR)!r})\nimport unmixer\n{code}"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=worker_env(env), timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_loading_imports_no_numerical_or_separation_package():
    loaded = load_in_child("print(json.dumps(sorted(m for m in ('torch', 'numpy', 'torchaudio', 'demucs', "
                           "'audio_separator', 'soundfile', 'onnxruntime') if m in sys.modules)))")
    assert loaded == []


def test_worker_folder_is_put_on_the_search_path_once():
    count = load_in_child("print(json.dumps(sys.path.count(str(unmixer.WORKER_DIR))))")
    assert count == 1


@pytest.mark.parametrize("value, expected", [
    (None, WORKER_DIR / "models"),
    ("", WORKER_DIR / "models"),
    ("/some/models", "/some/models"),
    ("relative/models", "relative/models"),
])
def test_models_folder_comes_from_the_environment(value, expected):
    env = {} if value is None else {"TRAKO_MODELS_DIR": value}
    models_dir = load_in_child("print(json.dumps(str(unmixer.MODELS_DIR)))", env)
    assert models_dir == str(expected)


def test_models_folder_is_read_once_at_loading(unmixer, monkeypatch):
    before = unmixer.MODELS_DIR
    monkeypatch.setenv("TRAKO_MODELS_DIR", "/elsewhere")
    assert unmixer.MODELS_DIR == before


def test_linux_leaves_the_mps_fallback_variable_alone():
    value = load_in_child("import os\nprint(json.dumps(os.environ.get('PYTORCH_ENABLE_MPS_FALLBACK')))")
    assert value is None


def test_tables_keep_their_order(unmixer):
    assert unmixer.ALLOWED_MODELS == tuple(MODELS)
    assert list(unmixer.MODEL_STEM_ORDER) == MODELS
    assert list(unmixer.QUALITY_PROFILES) == PROFILES
    assert unmixer.MODEL_STEM_ORDER["kit_dj"] == (
        "vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other")
    assert unmixer.MODEL_STEM_ORDER["htdemucs_6s"] == ("vocals", "drums", "bass", "guitar", "piano", "other")
    assert unmixer.ONNX_SOURCES["htdemucs"] == ("drums", "bass", "other", "vocals")


@pytest.mark.parametrize("profile, row", [
    ("fast", {"engine": "demucs", "model": "htdemucs", "shifts": 1}),
    ("max", {"engine": "demucs", "model": "htdemucs_ft", "shifts": 10}),
    ("roformer", {"engine": "roformer", "model": "bs_roformer", "shifts": 1}),
    ("hybrid", {"engine": "hybrid", "model": "hybrid_roformer", "demucs_model": "htdemucs_ft", "shifts": 2}),
    ("six_premium", {"engine": "hybrid6", "model": "hybrid_roformer_6s", "demucs_model": "htdemucs_6s",
                     "shifts": 2}),
    ("kit_dj", {"engine": "kit_dj", "model": "kit_dj", "demucs_model": "htdemucs_ft", "shifts": 2}),
    ("sing", {"engine": "sing", "model": "sing", "shifts": 1}),
])
def test_profile_rows_keep_their_keys_in_order(unmixer, profile, row):
    assert list(unmixer.QUALITY_PROFILES[profile].items()) == list(row.items())


def test_job_state_starts_with_its_seven_members(unmixer):
    assert list(unmixer._JOB.items()) == [
        ("analysis", None), ("profile", None), ("device_used", None), ("device_fallback", False),
        ("inference_engine", None), ("engine_used", None), ("engine_fallback", False)]


def test_documentation_string(unmixer):
    assert unmixer.__doc__ == (
        "TRAKO KOVI worker: offline stem separation (Demucs + BS-RoFormer).\n\n"
        "Emits one JSON object per line on stdout for progress reporting.\n"
        "100% local \u2014 no cloud APIs.\n")
