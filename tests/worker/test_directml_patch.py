# SPDX-License-Identifier: MIT
"""The DirectML patch of Demucs's HTDemucs, on the CPU. The patch is for the
whole process and cannot be undone, so each case runs in a fresh interpreter."""
import json
import subprocess
import sys

from conftest import ROOT, WORKER_DIR, worker_env


def run_child(body):
    script = (f"import json, sys\nsys.path[:0] = [{str(WORKER_DIR)!r}, {str(ROOT / 'tests' / 'worker')!r}]\n"
              "import torch\nimport gpushim\nfrom demucs.htdemucs import HTDemucs\n" + body)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=worker_env(),
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_patched_model_gives_the_same_output_and_patches_once():
    result = run_child("""
from tiny_models import tiny_htdemucs, FOUR
model, _ = tiny_htdemucs(FOUR, 0)
torch.manual_seed(5)
mix = torch.rand(1, 2, 44100 * 2) - 0.5
with torch.no_grad():
    before = model(mix)
kept = (HTDemucs._spec, HTDemucs._mask, HTDemucs._ispec)
assert gpushim._PATCHED is False
gpushim.enable_directml_demucs()
first = (HTDemucs._spec, HTDemucs._mask, HTDemucs._ispec)
gpushim.enable_directml_demucs()
second = (HTDemucs._spec, HTDemucs._mask, HTDemucs._ispec)
with torch.no_grad():
    after = model(mix)
print(json.dumps({"equal": bool(torch.equal(before, after)), "patched": gpushim._PATCHED,
                  "replaced": all(a is not b for a, b in zip(kept, first)),
                  "once": all(a is b for a, b in zip(first, second)),
                  "device": getattr(model, "_directml_device", "absent")}))
""")
    assert result == {"equal": True, "patched": True, "replaced": True, "once": True, "device": None}


def test_directml_tensors_go_to_the_cpu_and_results_come_back():
    # The kept methods are recorders; a stand-in "DirectML" tensor reports the
    # meta device and hands out a real CPU copy.
    result = run_child("""
seen = {}
def rec(name, value):
    def kept(self, *args):
        seen[name] = args
        return value
    return kept
cpu_out = torch.ones(2, 3)
HTDemucs._spec = rec("spectrogram", "spectrogram result")
HTDemucs._mask = rec("mask", "mask result")
HTDemucs._ispec = rec("ispec", cpu_out)
gpushim.enable_directml_demucs()

class OnCard:
    device = torch.device("meta")
    def __init__(self):
        self.copy = torch.zeros(2)
    def cpu(self):
        return self.copy
real_is_directml = gpushim.is_directml
gpushim.is_directml = lambda t: isinstance(t, OnCard) or real_is_directml(t)

model = HTDemucs.__new__(HTDemucs)
torch.nn.Module.__init__(model)
out = {}
x = OnCard()
out["spectrogram_result"] = model._spec(x)
out["spectrogram_got_cpu_copy"] = seen["spectrogram"][0] is x.copy
plain = torch.zeros(3)
model._spec(plain)
out["spectrogram_plain_same"] = seen["spectrogram"][0] is plain
out["ispec_before_mask"] = str(model._ispec("z").device)
m = OnCard()
model._mask("z", m)
out["mask_got"] = [seen["mask"][0], seen["mask"][1] is m.copy]
out["recorded"] = str(model._directml_device)
back = model._ispec("z", 100)
out["ispec_args"] = list(seen["ispec"][1:])
out["ispec_device"] = str(back.device)
model._mask("z", torch.zeros(1))
out["cleared"] = model._directml_device is None
out["ispec_after_cpu_mask"] = str(model._ispec("z").device)
print(json.dumps(out))
""")
    assert result == {
        "spectrogram_result": "spectrogram result", "spectrogram_got_cpu_copy": True,
        "spectrogram_plain_same": True,
        "ispec_before_mask": "cpu", "mask_got": ["z", True], "recorded": "meta",
        "ispec_args": [100, 0], "ispec_device": "meta", "cleared": True, "ispec_after_cpu_mask": "cpu"}


def test_is_directml_only_for_the_privateuseone_device():
    result = run_child("""
print(json.dumps([gpushim.is_directml(torch.zeros(1)), gpushim.is_directml(torch.zeros(1, device="meta"))]))
""")
    assert result == [False, False]


def test_missing_demucs_leaves_the_patch_off():
    result = run_child("""
sys.modules["demucs.htdemucs"] = None
try:
    gpushim.enable_directml_demucs()
    raised = False
except ImportError:
    raised = True
print(json.dumps([raised, gpushim._PATCHED]))
""")
    assert result == [True, False]
