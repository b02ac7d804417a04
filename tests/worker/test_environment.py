# SPDX-License-Identifier: MIT
"""The worker's Python environment is the real one: every separation library imports offline."""
import json
import subprocess
import sys

from conftest import worker_env

LIBRARIES = ["torch", "torchaudio", "demucs.api", "audio_separator.separator", "onnxruntime", "soundfile"]


def test_separation_libraries_import_with_network_blocked(netlog):
    code = (
        "import importlib, json, sys\n"
        f"mods = {LIBRARIES!r}\n"
        "for m in mods: importlib.import_module(m)\n"
        "import torch, torchaudio, numpy\n"
        "print(json.dumps([torch.__version__, torchaudio.__version__, numpy.__version__]))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=worker_env({"HF_HUB_OFFLINE": "1"}, netlog), timeout=300)
    assert proc.returncode == 0, proc.stderr
    torch_version, torchaudio_version, numpy_version = json.loads(proc.stdout)
    assert torch_version.startswith("2.8.")
    assert torchaudio_version.startswith("2.8.")
    assert numpy_version.startswith("2.")
    assert not netlog.exists()
