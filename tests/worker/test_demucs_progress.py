# SPDX-License-Identifier: MIT
"""The percentage of a plain Demucs job runs once from 30 to 75 over the whole
run: every model of a bag and every shift, on PyTorch and on ONNX Runtime. The
worker runs through the real launcher on tiny models, with the network blocked."""
import pytest

from audio_fixtures import ffmpeg
from tiny_models import build_gain_onnx

pytestmark = pytest.mark.usefixtures("demucs_models")

SIX_GAINS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]  # drums, bass, other, vocals, guitar, piano


@pytest.fixture(scope="module")
def songs(tmp_path_factory):
    """Stereo MP3s of 2 and 3.5 seconds, by length."""
    folder = tmp_path_factory.mktemp("in")
    made = {}
    for seconds in (2, 3.5):
        made[seconds] = folder / f"song-{seconds}.mp3"
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-f", "lavfi", "-i",
               f"anoisesrc=d={seconds}:a=0.05:seed=3", "-filter_complex", "amix=inputs=2", "-ac", 2, "-ar", 44100,
               made[seconds])
    return made


@pytest.fixture(scope="module")
def onnx_models(tmp_path_factory):
    """An exported network for htdemucs_6s only: the htdemucs_ft bag has none,
    so its ONNX road falls back to PyTorch with a notice."""
    models = tmp_path_factory.mktemp("models")
    build_gain_onnx(models / "onnx" / "htdemucs_6s.onnx", SIX_GAINS)
    return models


# The tiny models take 4 s per chunk with a stride of 3 s. Every pass over the
# 3.5 s song reports the chunks that start at 0 s and at 3 s, so the run's last
# report stands at (passes - 1 + 3 / 3.5) / passes of the whole: 71 % with two
# passes. Over the 2 s song a pass reports its one chunk at 0 s: with the 40
# passes of `max` the last stands at 39 / 40, 73 %, at half the cost.
# profile (passes: models of the bag times shifts), runtime asked for, seconds of song, fallback notice
CASES = [
    ("quality", "torch", 3.5, False),  # 4 x 2 passes
    ("max", "torch", 2, False),  # 4 x 10
    ("six", "torch", 3.5, False),  # 1 x 2
    ("quality", "onnx", 3.5, True),  # no exported network: PyTorch after the notice
    ("max", "onnx", 2, True),
    ("six", "onnx", 3.5, False),  # the graph executor, one chunk per shift
]


@pytest.mark.parametrize("profile, engine, seconds, fallback", CASES)
def test_separate_percentage_rises_once_over_the_whole_run(run_worker, songs, onnx_models, tmp_path, netlog, profile,
                                                           engine, seconds, fallback):
    job = tmp_path / "job"
    run = run_worker("--input", songs[seconds], "--out", job, "--profile", profile, "--engine", engine,
                     env={"TRAKO_MODELS_DIR": str(onnx_models), "OMP_NUM_THREADS": "2"})
    assert run.status == 0, run.stderr
    events = run.events
    stages = [e["stage"] for e in events]
    write = stages.index("write", stages.index("load"))  # the stems, not the full mix at 12
    separate = [e for e in events[:write] if e["stage"] == "separate"]
    notices = [e for e in separate if "notice" in e]
    assert [n["notice"] for n in notices] == (["engine_fallback"] if fallback else [])
    pcts = [e["pct"] for e in separate]
    assert pcts[0] == 30
    falls = [(a, b) for a, b in zip(pcts, pcts[1:]) if b < a]
    assert falls == [], pcts
    assert pcts[-1] >= 70, pcts
    assert all(30 <= p <= 75 for p in pcts)
    assert (events[write]["pct"], events[-1]["stage"]) == (80, "done")
    assert not netlog.exists()


@pytest.fixture
def wav(tmp_path):
    from audio_fixtures import noise_wav

    return noise_wav(tmp_path / "input.wav", seconds=3.5, amplitude=0.3)


def test_a_fallback_starts_a_new_run_from_30(unmixer, events, job, wav, tmp_path, monkeypatch):
    """An Apple GPU run that fails at its very end (mapped to the CPU here) is
    redone on the CPU: the bar rose to 75, and the redo starts again at 30."""
    import demucs.api
    import hwpicker

    real_device_for = hwpicker.torch_device_for
    monkeypatch.setattr(hwpicker, "torch_device_for",
                        lambda dev: real_device_for("cpu") if dev == "mps" else real_device_for(dev))
    real_separate = demucs.api.Separator.separate_audio_file
    runs = []

    def separate(self, path):
        runs.append(path)
        result = real_separate(self, path)
        if len(runs) == 1:
            raise RuntimeError("MPS backend out of memory")
        return result

    monkeypatch.setattr(demucs.api.Separator, "separate_audio_file", separate)
    unmixer.separate_demucs(wav, tmp_path / "job", "htdemucs", "mps", "wav", 2, wav)
    separate_events = [e for e in events if e["stage"] == "separate"]
    [cut] = [i for i, e in enumerate(separate_events) if "notice" in e]
    first, second = separate_events[:cut], separate_events[cut + 1:]
    for run in (first, second):
        pcts = [e["pct"] for e in run]
        assert pcts == sorted(pcts) and pcts[0] == 30 and pcts[-1] >= 70, pcts
    assert separate_events[cut]["notice"] == "device_fallback"
    assert job["device_fallback"] is True


class _Engine:
    """Stands in for the graph executor's engine: hands the stage's callback
    the reports of the case, returns silent sources."""
    reports = []

    def __init__(self, path, provider, sources, device_id=None):
        self.sources = sources

    def separate(self, mix, shifts=1, callback=None):
        import numpy as np

        for report in self.reports:
            callback(dict(report))
        return [np.zeros_like(mix) for _ in self.sources]


# The engine's reports and what the caller's callback receives as
# `segment_offset`: (pass + offset / length) / passes * length.
@pytest.mark.parametrize("report, forwarded", [
    ({"audio_length": 100, "shift_idx": 1, "shifts": 2, "segment_offset": 50}, 75.0),  # (1 + 0.5) / 2
    ({"audio_length": 100, "shift_idx": 1, "shifts": 2, "segment_offset": 130}, 100.0),  # capped at the pass's end
    ({"audio_length": 100, "segment_offset": 50}, 50.0),  # no shift count: a single shift
    ({"audio_length": 100, "shift_idx": 0, "shifts": 0, "segment_offset": 50}, 50.0),
    # A bag of 4 models with 2 shifts: model 2, shift 1 is pass 5 of 8; (5 + 0.5) / 8.
    ({"audio_length": 100, "models": 4, "model_idx_in_bag": 2, "shift_idx": 1, "shifts": 2, "segment_offset": 50},
     68.75),
    ({"audio_length": 0, "segment_offset": 50}, None),
    ({"segment_offset": 50}, None),
])
def test_onnx_reports_become_whole_run_positions(unmixer, events, job, wav, monkeypatch, report, forwarded):
    import graphexec

    monkeypatch.setattr(graphexec, "OnnxDemucs", _Engine)
    monkeypatch.setattr(_Engine, "reports", [{**report, "state": "end"}])
    received = []
    unmixer.run_onnx_demucs("cpu", "htdemucs", 2, wav, label="L", callback=received.append)
    if forwarded is None:
        assert received == []
    else:
        [got] = received
        assert got == {**report, "state": "end", "segment_offset": forwarded}
