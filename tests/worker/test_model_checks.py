# SPDX-License-Identifier: MIT
"""Local model files of the Ziz UZ and sing-along profiles: a job fails early,
naming every missing file."""
import json
import subprocess
import sys

import pytest

from conftest import WORKER_DIR, worker_env

KARAOKE = "mel_band_roformer_karaoke_aufr33_viperx_sdr_10.1956.ckpt"
KARAOKE_YAML = "config_mel_band_roformer_karaoke.yaml"
DRUMSEP = "MDX23C-DrumSep-aufr33-jarredou.ckpt"
DRUMSEP_YAML = "config_drumsep_mdx23c.yaml"
ROFORMER = "model_bs_roformer_ep_317_sdr_12.9755.ckpt"
ROFORMER_YAML = "model_bs_roformer_ep_317_sdr_12.9755.yaml"

KIT = [KARAOKE, KARAOKE_YAML, DRUMSEP, DRUMSEP_YAML]
SING = [ROFORMER, ROFORMER_YAML, KARAOKE, KARAOKE_YAML]
ALL = sorted(set(KIT + SING))

KIT_OPENING = "Ziz UZ necesita modelos locales que faltan: "
KIT_CLOSING = (". Copia esos archivos en worker/models/ (uso personal, NO se distribuyen con la app, "
               "igual que el ckpt de RoFormer).")
SING_OPENING = "Para cantar necesita modelos locales que faltan: "
SING_CLOSING = ". Copia esos archivos en worker/models/."


@pytest.fixture
def models(unmixer, tmp_path, monkeypatch):
    """A models folder holding every file except the ones passed."""
    folder = tmp_path / "models"
    folder.mkdir()
    monkeypatch.setattr(unmixer, "MODELS_DIR", folder)

    def holding_all_but(*missing):
        for name in ALL:
            if name not in missing:
                (folder / name).write_bytes(b"weights")
        return folder

    return holding_all_but


def test_the_module_names_the_installed_files(unmixer):
    assert (unmixer.KARAOKE_CKPT, unmixer.KARAOKE_YAML, unmixer.DRUMSEP_CKPT, unmixer.DRUMSEP_YAML,
            unmixer.ROFORMER_CKPT) == (KARAOKE, KARAOKE_YAML, DRUMSEP, DRUMSEP_YAML, ROFORMER)


@pytest.mark.parametrize("missing", [
    [],
    [DRUMSEP_YAML],
    [KARAOKE, DRUMSEP],
    KIT,
    [ROFORMER, ROFORMER_YAML],  # not needed by the kit
])
def test_kit_dj_models(unmixer, models, missing):
    models(*missing)
    expected = [name for name in KIT if name in missing]
    assert unmixer.kit_dj_missing_files() == expected
    if expected:
        with pytest.raises(RuntimeError) as caught:
            unmixer.ensure_kit_dj_models()
        assert str(caught.value) == KIT_OPENING + ", ".join(expected) + KIT_CLOSING
    else:
        assert unmixer.ensure_kit_dj_models() is None


@pytest.mark.parametrize("missing", [
    [],
    [ROFORMER_YAML],
    [KARAOKE_YAML, ROFORMER],
    SING,
    [DRUMSEP, DRUMSEP_YAML],  # not needed for singing
])
def test_sing_models(unmixer, models, missing):
    models(*missing)
    expected = [name for name in SING if name in missing]
    assert unmixer.sing_missing_files() == expected
    if expected:
        with pytest.raises(RuntimeError) as caught:
            unmixer.ensure_sing_models()
        assert str(caught.value) == SING_OPENING + ", ".join(expected) + SING_CLOSING
    else:
        assert unmixer.ensure_sing_models() is None


def test_only_the_drumsep_configuration_missing(unmixer, models):
    models(DRUMSEP_YAML)
    with pytest.raises(RuntimeError, match=r"^Ziz UZ necesita modelos locales que faltan: "
                                           r"config_drumsep_mdx23c\.yaml\. Copia esos archivos"):
        unmixer.ensure_kit_dj_models()


def test_a_folder_counts_as_missing_and_a_link_to_a_file_as_present(unmixer, models, tmp_path):
    folder = models(KARAOKE, DRUMSEP)
    (folder / KARAOKE).mkdir()
    real = tmp_path / "elsewhere.ckpt"
    real.write_bytes(b"weights")
    (folder / DRUMSEP).symlink_to(real)
    assert unmixer.kit_dj_missing_files() == [KARAOKE]


def test_a_dangling_link_counts_as_missing(unmixer, models, tmp_path):
    folder = models(KARAOKE_YAML)
    (folder / KARAOKE_YAML).symlink_to(tmp_path / "gone.yaml")
    assert unmixer.sing_missing_files() == [KARAOKE_YAML]


def test_checks_read_the_models_folder_at_call_time(unmixer, models, tmp_path, monkeypatch):
    models()
    assert unmixer.kit_dj_missing_files() == []
    monkeypatch.setattr(unmixer, "MODELS_DIR", tmp_path / "empty")
    assert unmixer.kit_dj_missing_files() == KIT


def test_models_folder_from_the_environment_moves_every_check(tmp_path):
    folder = tmp_path / "my-models"
    folder.mkdir()
    for name in (KARAOKE, KARAOKE_YAML, ROFORMER):
        (folder / name).write_bytes(b"weights")
    script = (f"import json, sys; sys.path.insert(0, {str(WORKER_DIR)!r}); import unmixer; "
              "print(json.dumps([unmixer.kit_dj_missing_files(), unmixer.sing_missing_files()]))")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=worker_env({"TRAKO_MODELS_DIR": str(folder)}), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [[DRUMSEP, DRUMSEP_YAML], [ROFORMER_YAML]]
