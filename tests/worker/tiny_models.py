# SPDX-License-Identifier: MIT
"""Tiny, randomly initialised separation models in the real on-disk formats.

Built at test time from fixed seeds; nothing here is trained, committed or
downloaded. Each builder lays its files out exactly where the installed library
looks for them, so the worker loads them through its normal path, offline.
"""
import json
from pathlib import Path

FOUR = ["drums", "bass", "other", "vocals"]
SIX = ["drums", "bass", "other", "vocals", "guitar", "piano"]

# Demucs model name -> (model-hub repository, signatures in the bag, sources)
DEMUCS_MODELS = {
    "htdemucs": ("HTDemucs", ["955717e8"], FOUR),
    "htdemucs_6s": ("HTDemucs-6s", ["5c90dfd2"], SIX),
    "htdemucs_ft": ("HTDemucs-ft", ["f7e0c4bc", "d12395a8", "92cfc3b6", "04573f0d"], FOUR),
}
_REVISION = "0" * 40


def tiny_htdemucs(sources, seed, segment=4):
    """An HTDemucs small enough to run a song in seconds on the CPU. Every
    pass runs on `segment` seconds of audio, a shorter song padded to it."""
    import torch
    from demucs.htdemucs import HTDemucs

    torch.manual_seed(seed)
    kwargs = {"sources": list(sources), "channels": 8, "t_layers": 1, "t_heads": 2, "segment": segment}
    model = HTDemucs(**kwargs)
    model.eval()
    return model, kwargs


def build_demucs_hub(hf_home, names=tuple(DEMUCS_MODELS), segment=4):
    """Writes the model-hub cache that Demucs reads for each named model (a bag
    yaml and one safetensors file per signature) under `hf_home`/hub; each
    model's passes take `segment` seconds of audio."""
    from safetensors.torch import save_file

    for name in names:
        repo, sigs, sources = DEMUCS_MODELS[name]
        root = Path(hf_home) / "hub" / f"models--adefossez--{repo}"
        snapshot = root / "snapshots" / _REVISION
        snapshot.mkdir(parents=True, exist_ok=True)
        (root / "refs").mkdir(exist_ok=True)
        (root / "refs" / "main").write_text(_REVISION)
        bag = {"models": sigs}
        if len(sigs) > 1:  # a bag of specialists: model i owns source i
            bag["weights"] = [[1.0 if i == j else 0.0 for j in range(len(sources))] for i in range(len(sigs))]
        (snapshot / f"{name}.yaml").write_text(json.dumps(bag))
        for seed, sig in enumerate(sigs):
            model, kwargs = tiny_htdemucs(sources, seed, segment)
            state = {key: value.contiguous() for key, value in model.state_dict().items()}
            save_file(state, str(snapshot / f"{sig}.safetensors"), metadata={
                "klass": "demucs.htdemucs.HTDemucs", "args": "[]", "kwargs": json.dumps(kwargs)})
    return Path(hf_home)


def build_gain_onnx(path, gains):
    """A network that returns the mixture times one constant gain per source:
    input "mix" [1, 2, T] -> output "sources" [1, S, 2, T]. The output order is
    the source order, which the gains make visible."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    gain = numpy_helper.from_array(np.asarray(gains, dtype=np.float32).reshape(1, len(gains), 1, 1), "gain")
    axes = numpy_helper.from_array(np.asarray([1], dtype=np.int64), "axes")
    graph = helper.make_graph(
        [helper.make_node("Unsqueeze", ["mix", "axes"], ["mix4"]),
         helper.make_node("Mul", ["mix4", "gain"], ["sources"])],
        "gain_network",
        [helper.make_tensor_value_info("mix", TensorProto.FLOAT, [1, 2, "T"])],
        [helper.make_tensor_value_info("sources", TensorProto.FLOAT, [1, len(gains), 2, "T"])],
        initializer=[gain, axes],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return Path(path)
