# SPDX-License-Identifier: MIT
"""A tiny, randomly initialised BS-RoFormer checkpoint in the real on-disk format.

Built with audio-separator's own BSRoformer class from a shrunken copy of the
released checkpoint's configuration (same STFT settings and frequency bands,
a 16-wide single-layer transformer), saved as a state dict beside its YAML
under the released file names, so audio-separator's loader reads it as it
would the real one. Nothing is downloaded; the seed fixes the weights.
"""
import json
from pathlib import Path

ROFORMER_CKPT = "model_bs_roformer_ep_317_sdr_12.9755.ckpt"
STFT_HOP = 441
# 441 * (101 - 1) = 44100 samples: a one-second context (the released model's is 8 s).
DIM_T = 101


def model_section():
    from audio_separator.separator.uvr_lib_v5.roformer.bs_roformer import DEFAULT_FREQS_PER_BANDS

    # The keys audio-separator's loader passes to BSRoformer, so the state dict matches.
    return {
        "dim": 16,
        "depth": 1,
        "stereo": True,
        "num_stems": 1,
        "time_transformer_depth": 1,
        "freq_transformer_depth": 1,
        "linear_transformer_depth": 0,
        "freqs_per_bands": list(DEFAULT_FREQS_PER_BANDS),  # sums to n_fft / 2 + 1 = 1025
        "dim_head": 8,
        "heads": 2,
        "attn_dropout": 0.0,
        "ff_dropout": 0.0,
        "flash_attn": True,
        "mlp_expansion_factor": 4,
        "sage_attention": False,
        "zero_dc": True,
        "use_torch_checkpoint": False,
        "skip_connection": False,
        "stft_n_fft": 2048,
        "stft_hop_length": STFT_HOP,
        "stft_win_length": 2048,
    }


def configuration(dim_t=DIM_T):
    return {
        "audio": {
            "chunk_size": STFT_HOP * (dim_t - 1),
            "dim_f": 1024,
            "dim_t": dim_t,
            "hop_length": STFT_HOP,
            "n_fft": 2048,
            "num_channels": 2,
            "sample_rate": 44100,
            "min_mean_abs": 0.0,
        },
        "model": model_section(),
        "training": {"instruments": ["Vocals", "Instrumental"], "target_instrument": "Vocals"},
        "inference": {"batch_size": 1, "dim_t": dim_t, "num_overlap": 4},
    }


def build_tiny_roformer(models_dir, *, name=ROFORMER_CKPT, seed=0, dim_t=DIM_T):
    """Writes `name` and the same name with .yaml into `models_dir`; returns the checkpoint's path."""
    import torch
    import yaml
    from audio_separator.separator.uvr_lib_v5.roformer.bs_roformer import BSRoformer

    models_dir = Path(models_dir)
    models_dir.mkdir(parents=True, exist_ok=True)
    config = configuration(dim_t)
    args = dict(config["model"], freqs_per_bands=tuple(config["model"]["freqs_per_bands"]))
    torch.manual_seed(seed)
    model = BSRoformer(**args)
    checkpoint = models_dir / name
    torch.save(model.state_dict(), checkpoint)
    checkpoint.with_suffix(".yaml").write_text(yaml.safe_dump(config, sort_keys=False), encoding="utf-8")
    return checkpoint


def seed_download_checks(models_dir, roformer=(ROFORMER_CKPT,)):
    """The model list audio-separator's stock download_model_files reads instead of
    fetching it: empty lists, plus a RoFormer entry (checkpoint -> YAML) for each name."""
    lists = {
        key: {}
        for key in (
            "vr_download_list",
            "mdx_download_list",
            "mdx_download_vip_list",
            "demucs_download_list",
            "mdx23c_download_list",
            "mdx23c_download_vip_list",
            "roformer_download_list",
        )
    }
    for name in roformer:
        lists["roformer_download_list"][f"Roformer Model: {Path(name).stem}"] = {name: str(Path(name).with_suffix(".yaml"))}
    path = Path(models_dir) / "download_checks.json"
    path.write_text(json.dumps(lists, indent=2), encoding="utf-8")
    return path
