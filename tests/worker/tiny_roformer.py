# SPDX-License-Identifier: MIT
"""Tiny, randomly initialised audio-separator checkpoints in the real on-disk format.

The BS-RoFormer vocal model, the Mel-Band RoFormer karaoke model and the MDX23C
drum-kit model, each built with audio-separator's own model class from a
shrunken copy of the released configuration (same STFT settings and frequency
layout, a few narrow layers), saved as a state dict beside its YAML under the
file names the worker looks for, so audio-separator's loader reads them as it
would the real ones. Nothing is downloaded; the seed fixes the weights.
"""
import json
from pathlib import Path

ROFORMER_CKPT = "model_bs_roformer_ep_317_sdr_12.9755.ckpt"
# The worker's KARAOKE_CKPT / KARAOKE_YAML and DRUMSEP_CKPT / DRUMSEP_YAML.
KARAOKE_CKPT = "mel_band_roformer_karaoke_aufr33_viperx_sdr_10.1956.ckpt"
KARAOKE_YAML = "config_mel_band_roformer_karaoke.yaml"
DRUMSEP_CKPT = "MDX23C-DrumSep-aufr33-jarredou.ckpt"
DRUMSEP_YAML = "config_drumsep_mdx23c.yaml"
DRUM_PIECES = ["Kick", "Snare", "Toms", "Hh", "Ride", "Crash"]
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


def karaoke_configuration(dim_t=DIM_T):
    """The karaoke model's layout: lead vocals as "Vocals", the backing voices as "Instrumental"."""
    model = {
        "dim": 16,
        "depth": 1,
        "stereo": True,
        "num_stems": 1,
        "time_transformer_depth": 1,
        "freq_transformer_depth": 1,
        "num_bands": 16,  # the released model has 60; at least 8 pass audio-separator's check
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
        "sample_rate": 44100,
        "stft_n_fft": 2048,
        "stft_hop_length": STFT_HOP,
        "stft_win_length": 2048,
        "mask_estimator_depth": 1,
    }
    config = configuration(dim_t)
    config["model"] = model
    return config


def build_tiny_karaoke(models_dir, *, seed=1, dim_t=DIM_T):
    """Writes KARAOKE_CKPT and KARAOKE_YAML into `models_dir`; returns the checkpoint's path."""
    import torch
    import yaml
    from audio_separator.separator.uvr_lib_v5.roformer.mel_band_roformer import MelBandRoformer

    models_dir = Path(models_dir)
    models_dir.mkdir(parents=True, exist_ok=True)
    config = karaoke_configuration(dim_t)
    torch.manual_seed(seed)
    model = MelBandRoformer(**config["model"])
    checkpoint = models_dir / KARAOKE_CKPT
    torch.save(model.state_dict(), checkpoint)
    (models_dir / KARAOKE_YAML).write_text(yaml.safe_dump(config, sort_keys=False), encoding="utf-8")
    return checkpoint


def drumsep_configuration(num_channels=8):
    """The drum-kit model's layout (six pieces, no target), narrowed to
    `num_channels` and two scales; the STFT settings are the released ones."""
    return {
        "audio": {
            "chunk_size": 512 * 255,
            "dim_f": 1024,
            "dim_t": 256,
            "hop_length": 512,
            "n_fft": 2048,
            "num_channels": 2,
            "sample_rate": 44100,
            "min_mean_abs": 0.0,
        },
        "model": {
            "act": "gelu",
            "bottleneck_factor": 4,
            "growth": 4,
            "norm": "InstanceNorm",
            "num_blocks_per_scale": 1,
            "num_channels": num_channels,
            "num_scales": 2,
            "num_subbands": 2,
            "scale": [2, 2],
        },
        "training": {"instruments": list(DRUM_PIECES), "target_instrument": None},
        "inference": {"batch_size": 1, "dim_t": 256, "num_overlap": 2},
    }


def build_tiny_drumsep(models_dir, *, seed=2, num_channels=8, config_channels=None):
    """Writes DRUMSEP_CKPT and DRUMSEP_YAML into `models_dir`; returns the checkpoint's
    path. With `config_channels` the YAML describes a model of another width than
    the saved weights, a checkpoint that does not fit its configuration."""
    import torch
    import yaml
    from audio_separator.separator.uvr_lib_v5.tfc_tdf_v3 import TFC_TDF_net
    from ml_collections import ConfigDict

    models_dir = Path(models_dir)
    models_dir.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(seed)
    model = TFC_TDF_net(ConfigDict(drumsep_configuration(num_channels)), device="cpu")
    checkpoint = models_dir / DRUMSEP_CKPT
    torch.save(model.state_dict(), checkpoint)
    config = drumsep_configuration(config_channels or num_channels)
    (models_dir / DRUMSEP_YAML).write_text(yaml.safe_dump(config, sort_keys=False), encoding="utf-8")
    return checkpoint


def build_separator_models(models_dir):
    """The three checkpoints of the audio-separator stages, with their YAMLs, in `models_dir`."""
    build_tiny_roformer(models_dir)
    build_tiny_karaoke(models_dir)
    build_tiny_drumsep(models_dir)
    return Path(models_dir)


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
