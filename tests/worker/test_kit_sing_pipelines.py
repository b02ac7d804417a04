# SPDX-License-Identifier: MIT
"""The Ziz UZ and sing-along profiles: end to end through the launcher with the
tiny models of every stage, and their own rules in-process."""
import json

import numpy as np
import pytest

from audio_fixtures import ffmpeg, probe, read_samples, write_samples

KIT_STEMS = ["vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other"]
SING_STEMS = ["lead", "backing", "instrumental"]
LIMIT = 0.944


@pytest.fixture
def song(tmp_path):
    path = tmp_path / "in" / "live.set.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=220:duration=2", "-f", "lavfi", "-i", "anoisesrc=d=2:a=0.2:seed=5",
           "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100, path)
    return path


def plan(events):
    """(stage, pct, message) of every event but the heartbeats, which depend on timing."""
    return [(e["stage"], e["pct"], e.get("message")) for e in events if "elapsed_s" not in e]


def test_kit_dj_profile_gives_eight_stems(run_worker, demucs_models, separator_models, song, tmp_path, netlog):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "kit_dj", "--format", "mp3", "--shifts", "1",
                     env={"TRAKO_MODELS_DIR": str(separator_models), "OMP_NUM_THREADS": "2"})
    assert run.status == 0, run.stderr
    assert plan(run.events) == [
        ("init", 2, "Preparando trabajo"),
        ("decode", 8, "Extrayendo audio con FFmpeg"),
        ("analyze", 10, "Estimando BPM y tonalidad"),
        ("write", 12, "Escribiendo mezcla original completa"),
        ("load", 18, "Cargando BS-RoFormer en cpu (cach\u00e9 local)"),
        ("separate", 40, "Ejecutando BS-RoFormer"),
        ("separate", 55, "Demucs htdemucs_ft sobre instrumental \u00b7 motor cpu"),
        ("load", 62, "Cargando Mel-RoFormer karaoke (lead / coros) en cpu (cach\u00e9 local)"),
        ("separate", 62, "Ejecutando Mel-RoFormer karaoke (lead / coros)"),
        ("load", 72, "Cargando DrumSep MDX23C en cpu (cach\u00e9 local)"),
        ("separate", 76, "Ejecutando DrumSep (kit de bater\u00eda)"),
        ("write", 88, "Escribiendo stems Ziz UZ"),
        ("done", 100, "Separaci\u00f3n completada"),
    ]
    manifest = json.loads((job / "manifest.json").read_text())
    assert manifest["stem_order"] == KIT_STEMS == list(manifest["stems"])
    assert (manifest["model"], manifest["engine"], manifest["shifts"]) == ("kit_dj", "kit_dj", 1)
    assert sorted(p.name for p in (job / "stems").iterdir()) == sorted(f"{s}.mp3" for s in KIT_STEMS)
    assert sorted(p.name for p in job.iterdir()) == ["live.set-original.mp3", "manifest.json", "stems"]
    assert all(probe(path)["audio"]["codec_name"] == "mp3" for path in manifest["stems"].values())
    assert not netlog.exists()


def test_sing_profile_gives_three_stems_and_the_sing_along_track(run_worker, separator_models, song, tmp_path,
                                                                  netlog):
    job = tmp_path / "job"
    run = run_worker("--input", song, "--out", job, "--profile", "sing", "--format", "flac", "--shifts", "7",
                     env={"TRAKO_MODELS_DIR": str(separator_models), "OMP_NUM_THREADS": "2"})
    assert run.status == 0, run.stderr
    assert plan(run.events)[4:] == [
        ("load", 18, "Cargando BS-RoFormer en cpu (cach\u00e9 local)"),
        ("separate", 40, "Ejecutando BS-RoFormer"),
        ("load", 55, "Cargando Mel-RoFormer karaoke (voz principal / coros) en cpu (cach\u00e9 local)"),
        ("separate", 55, "Ejecutando Mel-RoFormer karaoke (voz principal / coros)"),
        ("write", 85, "Escribiendo pistas para cantar"),
        ("write", 92, "Mezclando la pista para cantar"),
        ("done", 100, "Separaci\u00f3n completada"),
    ]
    track = job / "live.set-para-cantar.flac"
    manifest = json.loads((job / "manifest.json").read_text())
    assert manifest["sing_track"] == str(track.resolve()) == run.events[-1]["sing_track"]
    assert manifest["stem_order"] == SING_STEMS == list(manifest["stems"])
    assert manifest["shifts"] == 1  # whatever --shifts said
    assert sorted(p.name for p in (job / "stems").iterdir()) == sorted(f"{s}.flac" for s in SING_STEMS)

    samples, rate = read_samples(track)
    longest = max(len(read_samples(manifest["stems"][s])[0]) for s in ("backing", "instrumental"))
    assert rate == 44100 and len(samples) == longest
    assert np.abs(samples).max() <= LIMIT + 1e-3
    assert not netlog.exists()


# In-process: the stages replaced by ones that hand back files we made, so the
# pipeline's own rules show with exact numbers.
RATE = 44100
N = RATE // 2


def tone(freq, amp=0.2, n=N):
    t = np.arange(n) / RATE
    mono = amp * np.sin(2 * np.pi * freq * t)
    return np.stack([mono, mono], axis=1).astype(np.float32)


@pytest.fixture
def stages(unmixer, monkeypatch, tmp_path):
    """Stage doubles: the RoFormer stages return two files, the Demucs stage
    the sources of `state["demucs"]`, the drum split the files of
    `state["pieces"]` (written into its folder)."""
    import torch

    state = {"calls": [], "pieces": {"kick": tone(60), "snare": tone(200)},
             "demucs": {name: tone(f) for name, f in (("drums", 60), ("bass", 50), ("other", 300),
                                                       ("vocals", 500))}}

    def separate_roformer(wav_path, out_dir, device, export_format, input_path, **options):
        folder = options.get("keep_raw_dir") or wav_path.parent / "_roformer_raw"
        folder.mkdir(parents=True, exist_ok=True)
        state["calls"].append(("roformer", options))
        return {kind: write_samples(folder / f"{kind}.wav", tone(f)) for kind, f in
                (("vocals", 440), ("instrumental", 110))}

    def run_demucs(device, model, shifts, audio, *, label, live):
        state["calls"].append(("demucs", label, live))
        sources = {k: torch.from_numpy(v.T.copy()) for k, v in state["demucs"].items()}
        return type("S", (), {"model": object()})(), sources

    def run_drumsep(wav_path, raw_dir, device):
        raw_dir.mkdir(parents=True, exist_ok=True)
        return [str(write_samples(raw_dir / f"{name}.wav", audio)) for name, audio in state["pieces"].items()]

    monkeypatch.setattr(unmixer, "separate_roformer", separate_roformer)
    monkeypatch.setattr(unmixer, "run_demucs", run_demucs)
    monkeypatch.setattr(unmixer, "run_drumsep", run_drumsep)
    monkeypatch.setattr(unmixer, "free_gpu_memory", lambda: state["calls"].append(("free",)))
    events = []
    monkeypatch.setattr(unmixer, "emit", events.append)
    state["events"] = events
    work = tmp_path / "trako-kovi-work"
    work.mkdir()
    state["wav"] = write_samples(work / "input.wav", tone(110))
    return state


def run_kit(unmixer, stages, tmp_path):
    return unmixer.separate_kit_dj(stages["wav"], tmp_path / "job", "cpu", "wav", 2, "htdemucs_ft",
                                   tmp_path / "song.mp3")


def test_drums_rest_is_the_drums_minus_kick_and_snare(unmixer, stages, tmp_path):
    kick, snare, toms = tone(60, 0.3), tone(200, 0.2), tone(90, 0.1)
    stages["demucs"]["drums"] = kick + snare + toms
    stages["pieces"] = {"Kick": kick, "snare": snare}
    stems = run_kit(unmixer, stages, tmp_path)
    rest, _ = read_samples(stems["drums_rest"])
    np.testing.assert_allclose(rest, toms, atol=2e-4)  # 16-bit Demucs WAVs
    assert list(stems) == KIT_STEMS
    labels = [c for c in stages["calls"] if c[0] != "roformer"]
    assert labels[:2] == [("demucs", "Demucs htdemucs_ft sobre instrumental", (55, 62)), ("free",)]
    karaoke = stages["calls"][-1][1]
    assert (karaoke["ckpt"], karaoke["label"], karaoke["pct_range"]) == (
        unmixer.KARAOKE_CKPT, "Mel-RoFormer karaoke (lead / coros)", (62, 72))


def test_drums_rest_is_the_sum_of_the_other_pieces(unmixer, stages, tmp_path):
    toms, ride = tone(90, 0.1), tone(700, 0.05, n=N // 2)
    stages["pieces"] = {"kick": tone(60), "snare": tone(200), "toms": toms, "ride": ride}
    stems = run_kit(unmixer, stages, tmp_path)
    rest, _ = read_samples(stems["drums_rest"])
    expected = toms.copy()
    expected[: N // 2] += ride
    assert rest.shape == (N, 2)
    np.testing.assert_allclose(rest, expected, atol=1e-6)


@pytest.mark.parametrize("missing, listed", [(["bass"], "['bass']"), (["drums", "other"], "['drums', 'other']")])
def test_missing_demucs_sources_stop_the_kit(unmixer, stages, tmp_path, missing, listed):
    for name in missing:
        del stages["demucs"][name]
    with pytest.raises(RuntimeError) as err:
        run_kit(unmixer, stages, tmp_path)
    assert str(err.value) == "Ziz UZ: Demucs no produjo stems: " + listed
    raw = stages["wav"].parent / "_kitdj_raw"
    kept = sorted(p.name for p in raw.iterdir())
    assert kept == sorted(f"{n}.wav" for n in ("drums", "bass", "other") if n not in missing)
    assert stages["calls"][-1] == ("free",)  # memory freed, no later stage ran


@pytest.mark.parametrize("pieces", [["kick", "toms"], ["snare"], []])
def test_drum_split_without_kick_or_snare_stops_the_kit(unmixer, stages, tmp_path, pieces):
    stages["pieces"] = {name: tone(80) for name in pieces}
    with pytest.raises(RuntimeError) as err:
        run_kit(unmixer, stages, tmp_path)
    assert str(err.value) == "DrumSep no produjo kick/snare. Archivos: " + repr([f"{p}.wav" for p in pieces])
    assert not (tmp_path / "job" / "stems").exists()


def test_sing_track_mixes_instrumental_and_backing_only(unmixer, stages, tmp_path):
    stems = unmixer.separate_sing(stages["wav"], tmp_path / "job", "cpu", "wav", tmp_path / "Mi canci\u00f3n.flac")
    assert list(stems) == SING_STEMS
    track = tmp_path / "job" / "Mi canci\u00f3n-para-cantar.wav"
    assert probe(track)["audio"]["codec_name"] == "pcm_s24le"
    samples, _ = read_samples(track)
    instrumental, _ = read_samples(stages["wav"].parent / "_sing_raw" / "roformer" / "instrumental.wav")
    backing, _ = read_samples(stages["wav"].parent / "_sing_raw" / "karaoke" / "instrumental.wav")
    np.testing.assert_allclose(samples, instrumental + backing, atol=1e-4)  # both quiet: below the limiter
    assert stages["events"][-1]["sing_track"] == str(track.resolve())
    roformer, karaoke = [c[1] for c in stages["calls"] if c[0] == "roformer"]
    assert roformer == {"keep_raw_dir": stages["wav"].parent / "_sing_raw" / "roformer"}
    assert (karaoke["label"], karaoke["pct_range"]) == ("Mel-RoFormer karaoke (voz principal / coros)", (55, 80))
