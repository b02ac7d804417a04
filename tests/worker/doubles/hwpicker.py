# SPDX-License-Identifier: MIT
"""TEST DOUBLE of the worker's compute-backend module `hwpicker`.

Only the four operations that `clearvoice` calls, with the real module's
behaviour, so the premium module's tests run before the real module lands.
Tests put this folder in front of sys.path through the `hwpicker` fixture of
test_clearvoice*.py; the worker itself never sees it.
"""
import os

_BAD_INPUT_MARKERS = (
    "error opening",
    "format not recognised",
    "no such file",
    "pytorchstreamreader failed",
    "invalid load key",
    "expects non-empty",
)


def roformer_device_for(backend):
    return backend if backend in ("cuda", "mps") else "cpu"


def roformer_autocast_for(device):
    return device in ("cuda", "mps")


def cpu_retry_can_help(exc):
    import pickle

    if isinstance(exc, (OSError, KeyError, pickle.UnpicklingError)):
        return False
    if type(exc).__module__.startswith("soundfile"):
        return False
    text = str(exc).lower()
    return not any(marker in text for marker in _BAD_INPUT_MARKERS)


def configure_cpu_threads():
    try:
        import torch
    except Exception:
        return
    n = os.cpu_count() or 1
    threads = n if n <= 2 else max(1, n - 1)
    try:
        torch.set_num_threads(threads)
        torch.set_num_interop_threads(max(1, min(4, threads // 2)))
    except Exception:
        return
