# SPDX-License-Identifier: MIT
"""render_pair: the premium overlap-add renderer, run on real WAV files with
small torch models whose output is known."""
import numpy as np
import pytest
import soundfile as sf
import torch

from audio_fixtures import expression_wav

PROGRESS = "Separando voz e instrumental \u00b7 Premium"
CHUNK = 400  # hop 100: small enough to test every edge with short files
STEP = CHUNK // 4


@pytest.fixture
def clearvoice():
    import clearvoice as module

    return module


class Identity(torch.nn.Module):
    def forward(self, x):
        return x


class Scale(torch.nn.Module):
    def __init__(self, factor):
        super().__init__()
        self.factor = factor

    def forward(self, x):
        return x * self.factor


class Ramp(torch.nn.Module):
    """Output depends on the position inside the chunk and on the channel, so any
    error in window placement, hop or normalisation changes the result."""

    def __init__(self, chunk):
        super().__init__()
        ramp = 1.0 + torch.arange(chunk, dtype=torch.float32) / chunk
        self.register_buffer("ramp", torch.stack([ramp, 0.5 * ramp.flip(0)]))

    def forward(self, x):
        return x * self.ramp


class Recording(torch.nn.Module):
    """Wraps a model and records what each call saw."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.calls = []

    def forward(self, x):
        self.calls.append(
            {
                "shape": tuple(x.shape),
                "dtype": x.dtype,
                "device": x.device.type,
                "autocast": torch.is_autocast_enabled(),
                "inference": torch.is_inference_mode_enabled(),
                "first": x[0, :, 0].tolist(),
            }
        )
        return self.inner(x)


def reference_render(mix, chunk, model):
    """The renderer's algorithm written out with NumPy, chunk by chunk."""
    step = chunk // 4
    window = np.hamming(chunk).astype(np.float32)
    total = np.zeros((chunk, 2), np.float32)
    weight = np.zeros(chunk, np.float32)
    frames = len(mix)
    vocals, instrumental = [], []
    for start in range(step - chunk, frames, step):
        block = np.zeros((chunk, 2), np.float32)
        first, last = max(start, 0), min(start + chunk, frames)
        block[first - start : last - start] = mix[first:last]
        with torch.inference_mode():
            vocal = model(torch.from_numpy(np.ascontiguousarray(block.T)).unsqueeze(0))[0].numpy().T
        total += vocal * window[:, None]
        weight += window
        if start >= 0:
            count = min(frames - start, step)
            v = total[:count] / weight[:count, None]
            vocals.append(v)
            instrumental.append(block[:count] - v)
        total = np.concatenate([total[step:], np.zeros((step, 2), np.float32)])
        weight = np.concatenate([weight[step:], np.zeros(step, np.float32)])
    return np.concatenate(vocals), np.concatenate(instrumental)


def read(path):
    data, rate = sf.read(path, dtype="float32", always_2d=True)
    return data, rate


def test_identity_model_gives_the_song_as_vocals_and_silence_as_instrumental(clearvoice, tmp_path):
    wav = expression_wav(tmp_path / "input.wav", seconds=3)
    events = []
    paths, gain = clearvoice.render_pair(Identity(), wav, "cpu", 44100, events.append)

    assert list(paths) == ["vocals", "instrumental"]
    assert paths["vocals"] == tmp_path / "premium-vocals.wav"
    assert paths["instrumental"] == tmp_path / "premium-instrumental.wav"
    assert gain == 1.0
    mix, _ = read(wav)
    vocals, rate = read(paths["vocals"])
    instrumental, _ = read(paths["instrumental"])
    for path in paths.values():
        info = sf.info(str(path))
        assert (info.format, info.subtype, info.channels, info.samplerate, info.frames) == (
            "WAV", "FLOAT", 2, 44100, len(mix))
    np.testing.assert_allclose(vocals, mix, rtol=0, atol=1e-6)
    np.testing.assert_allclose(instrumental, 0.0, rtol=0, atol=1e-6)


def test_doubling_model_scales_both_files_by_one_shared_gain(clearvoice, tmp_path):
    # 3 s = 132300 frames: the gain pass rewrites each file in three blocks of 65536.
    wav = expression_wav(tmp_path / "input.wav", seconds=3)
    mix, _ = read(wav)
    peak = float(np.abs(mix).max())
    assert peak == pytest.approx(0.9, abs=1e-3)

    paths, gain = clearvoice.render_pair(Scale(2.0), wav, "cpu", 44100, lambda e: None)

    # Vocals 2 mix peak at 1.8, the instrumental (mix - 2 mix) at 0.9: the gain
    # brings the louder file to 0.999 and the other one by the same factor.
    assert gain == pytest.approx(0.999 / (2 * peak), rel=1e-6)
    vocals, _ = read(paths["vocals"])
    instrumental, _ = read(paths["instrumental"])
    assert np.abs(vocals).max() == pytest.approx(0.999, abs=1e-6)
    assert np.abs(instrumental).max() == pytest.approx(0.999 / 2, abs=1e-6)
    np.testing.assert_allclose(vocals, 2 * mix * gain, rtol=0, atol=2e-6)
    np.testing.assert_allclose(instrumental, -mix * gain, rtol=0, atol=2e-6)
    np.testing.assert_allclose(vocals + instrumental, mix * gain, rtol=0, atol=2e-6)


@pytest.mark.parametrize("largest, form", [(None, "WAV"), (1000, "RF64")])
def test_stems_past_the_riff_limit_are_rf64_and_scaled_alike(clearvoice, tmp_path, monkeypatch, largest, form):
    # Stems past what a RIFF header counts (4 GiB; a set of 3.4 hours) take
    # the large form, as a lowered limit shows on 3 s; the gain pass rewrites
    # them in place all the same.
    if largest is not None:
        monkeypatch.setattr(clearvoice, "RIFF_LARGEST_DATA", largest)
    wav = expression_wav(tmp_path / "input.wav", seconds=3)
    mix, _ = read(wav)
    paths, gain = clearvoice.render_pair(Scale(2.0), wav, "cpu", 44100, lambda e: None)
    for path in paths.values():
        info = sf.info(str(path))
        assert (info.format, info.subtype, info.frames) == (form, "FLOAT", len(mix))
    vocals, _ = read(paths["vocals"])
    np.testing.assert_allclose(vocals, 2 * mix * gain, rtol=0, atol=2e-6)


def test_silent_song_keeps_gain_one(clearvoice, tmp_path):
    wav = expression_wav(tmp_path / "input.wav", seconds=0.5, expr="0|0")
    paths, gain = clearvoice.render_pair(Scale(2.0), wav, "cpu", CHUNK, lambda e: None)
    assert gain == 1.0
    assert not read(paths["vocals"])[0].any()
    assert not read(paths["instrumental"])[0].any()


# Frame counts: shorter than one hop, exactly whole hops, one more than a hop,
# and a song ending inside a hop.
@pytest.mark.parametrize("frames", [37, STEP, 3 * STEP, STEP + 1, 1057])
def test_output_matches_the_algorithm_written_out(clearvoice, tmp_path, frames):
    wav = tmp_path / "input.wav"
    rng = np.random.default_rng(frames)
    mix = (rng.uniform(-0.4, 0.4, (frames, 2))).astype(np.float32)
    sf.write(wav, mix, 44100, subtype="FLOAT")
    model = Ramp(CHUNK)
    expected_vocals, expected_instrumental = reference_render(mix, CHUNK, model)

    paths, gain = clearvoice.render_pair(model, wav, "cpu", CHUNK, lambda e: None)

    assert gain == 1.0
    vocals, _ = read(paths["vocals"])
    instrumental, _ = read(paths["instrumental"])
    assert len(vocals) == len(instrumental) == frames
    np.testing.assert_allclose(vocals, expected_vocals, rtol=0, atol=1e-6)
    np.testing.assert_allclose(instrumental, expected_instrumental, rtol=0, atol=1e-6)


def expected_pcts(frames, step):
    pcts = []
    for start in range(0, frames, step):
        pct = 30 + int(50 * min(start + step, frames) / frames)
        if not pcts or pcts[-1] != pct:
            pcts.append(pct)
    return pcts


@pytest.mark.parametrize(
    "frames, pcts, calls",
    [
        (37, [80], 4),                 # shorter than a hop: chunks at -300, -200, -100, 0
        (250, [50, 70, 80], 6),         # 30 + int(50 * 100/250), 30 + int(50 * 200/250), 80
        (3 * STEP, [46, 63, 80], 6),   # whole hops: the last chunk starts at frames - step
        (10_000, expected_pcts(10_000, STEP), 103),  # one event per change of the integer
    ],
)
def test_progress_events_and_model_calls(clearvoice, tmp_path, frames, pcts, calls):
    wav = tmp_path / "input.wav"
    sf.write(wav, np.full((frames, 2), 0.1, np.float32), 44100, subtype="FLOAT")
    model = Recording(Identity())
    events = []
    clearvoice.render_pair(model, wav, "cpu", CHUNK, events.append)

    assert events == [{"stage": "separate", "pct": pct, "message": PROGRESS} for pct in pcts]
    assert all(list(e) == ["stage", "pct", "message"] for e in events)
    assert len(model.calls) == calls
    # The first three chunks start before the song: their first samples are padding.
    assert [c["first"] for c in model.calls[:4]] == [[0.0, 0.0]] * 3 + [pytest.approx([0.1, 0.1])]


def test_model_is_prepared_and_called_in_float32_inference_mode_without_autocast(clearvoice, tmp_path, monkeypatch):
    class Double64(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.factor = torch.nn.Parameter(torch.tensor(2.0, dtype=torch.float64))

        def forward(self, x):
            return x * self.factor

    created = []
    real_autocast = torch.autocast

    def recording_autocast(*args, **kwargs):
        created.append(kwargs)
        return real_autocast(*args, **kwargs)

    monkeypatch.setattr(torch, "autocast", recording_autocast)
    inner = Double64().train()
    model = Recording(inner)
    wav = expression_wav(tmp_path / "input.wav", seconds=0.05)
    clearvoice.render_pair(model, wav, "cpu", CHUNK, lambda e: None)

    assert inner.factor.dtype == torch.float32 and not inner.training
    assert {(c["shape"], c["dtype"], c["device"], c["autocast"], c["inference"]) for c in model.calls} == {
        ((1, 2, CHUNK), torch.float32, "cpu", False, True)}
    # On the CPU the autocast context names "cuda" and is disabled.
    assert created and all(c == {"device_type": "cuda", "dtype": torch.float16, "enabled": False} for c in created)
    assert not torch.is_inference_mode_enabled()


class Shaped(torch.nn.Module):
    def __init__(self, reshape):
        super().__init__()
        self.reshape = reshape

    def forward(self, x):
        return self.reshape(x)


@pytest.mark.parametrize(
    "reshape",
    [
        lambda x: x,                  # first element (2, chunk)
        lambda x: x.unsqueeze(1),     # first element (1, 2, chunk)
        lambda x: [x[0]],             # a list whose first element is (2, chunk)
        lambda x: x.double(),         # float64 is brought back to float32
    ],
)
def test_accepted_model_results(clearvoice, tmp_path, reshape):
    wav = expression_wav(tmp_path / "input.wav", seconds=0.02)
    mix, _ = read(wav)
    paths, _ = clearvoice.render_pair(Shaped(reshape), wav, "cpu", CHUNK, lambda e: None)
    np.testing.assert_allclose(read(paths["vocals"])[0], mix, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "reshape, text",
    [
        (lambda x: torch.cat([x, x], 0).unsqueeze(0), "(2, 2, 400)"),   # first element (2, 2, chunk)
        (lambda x: x[..., :-1], "(2, 399)"),                              # shorter time axis
        (lambda x: x[:, :1], "(1, 400)"),                                 # one channel
        (lambda x: x[0], "(400,)"),                                       # first element one-dimensional
        (lambda x: x.unsqueeze(1).unsqueeze(1), "(1, 1, 2, 400)"),        # only one leading 1 is dropped
    ],
)
def test_unexpected_model_shape_is_refused(clearvoice, tmp_path, reshape, text):
    wav = expression_wav(tmp_path / "input.wav", seconds=0.02)
    with pytest.raises(RuntimeError) as error:
        clearvoice.render_pair(Shaped(reshape), wav, "cpu", CHUNK, lambda e: None)
    assert str(error.value) == "Unexpected RoFormer vocal shape: " + text


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_model_output_is_refused(clearvoice, tmp_path, bad):
    def poison(x):
        y = x.clone()
        y[0, 1, CHUNK - 1] = bad
        return y

    wav = expression_wav(tmp_path / "input.wav", seconds=0.02)
    with pytest.raises(RuntimeError) as error:
        clearvoice.render_pair(Shaped(poison), wav, "cpu", CHUNK, lambda e: None)
    assert str(error.value) == "RoFormer produced non-finite samples"


@pytest.mark.parametrize(
    "make",
    [
        lambda p: expression_wav(p, seconds=0.1, expr="0.5*sin(2*PI*440*t)"),       # mono
        lambda p: expression_wav(p, seconds=0.1, rate=48000),                        # 48 kHz
        lambda p: sf.write(p, np.zeros((0, 2), np.float32), 44100, subtype="FLOAT") or p,  # empty
    ],
    ids=["mono", "48kHz", "empty"],
)
def test_input_that_is_not_non_empty_stereo_at_44100_is_refused(clearvoice, tmp_path, make):
    wav = make(tmp_path / "input.wav")
    events = []
    with pytest.raises(RuntimeError) as error:
        clearvoice.render_pair(Identity(), wav, "cpu", CHUNK, events.append)
    assert str(error.value) == "Premium expects non-empty stereo audio at 44100 Hz"
    assert events == []
    # Both outputs were created before the check and stay empty.
    for name in ("premium-vocals.wav", "premium-instrumental.wav"):
        assert sf.info(str(tmp_path / name)).frames == 0


@pytest.mark.parametrize("chunk", [0, 1, 2, 3, 6, 401, -4])
def test_context_not_divisible_by_the_overlap_is_refused_before_any_file(clearvoice, tmp_path, chunk):
    wav = expression_wav(tmp_path / "input.wav", seconds=0.02)
    with pytest.raises(RuntimeError) as error:
        clearvoice.render_pair(Identity(), wav, "cpu", chunk, lambda e: None)
    assert str(error.value) == "RoFormer context must be divisible by the Premium overlap"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["input.wav"]


def test_model_error_propagates_unchanged_and_a_new_call_starts_from_scratch(clearvoice, tmp_path):
    class Failing(torch.nn.Module):
        calls = 0

        def forward(self, x):
            Failing.calls += 1
            if Failing.calls == 8:  # after four hops were written
                raise torch.cuda.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
            return x

    wav = expression_wav(tmp_path / "input.wav", seconds=0.05)  # 2205 frames
    with pytest.raises(torch.cuda.OutOfMemoryError):
        clearvoice.render_pair(Failing(), wav, "cpu", CHUNK, lambda e: None)
    assert sf.info(str(tmp_path / "premium-vocals.wav")).frames == 4 * STEP

    paths, _ = clearvoice.render_pair(Identity(), wav, "cpu", CHUNK, lambda e: None)
    mix, _ = read(wav)
    np.testing.assert_allclose(read(paths["vocals"])[0], mix, rtol=0, atol=1e-6)


def test_emit_error_propagates(clearvoice, tmp_path):
    def refuse(event):
        raise BrokenPipeError("stdout closed")

    wav = expression_wav(tmp_path / "input.wav", seconds=0.02)
    with pytest.raises(BrokenPipeError):
        clearvoice.render_pair(Identity(), wav, "cpu", CHUNK, refuse)


def test_exactly_five_arguments(clearvoice, tmp_path):
    with pytest.raises(TypeError):
        clearvoice.render_pair(Identity(), tmp_path / "x.wav", "cpu", CHUNK)
    with pytest.raises(TypeError):
        clearvoice.render_pair(Identity(), tmp_path / "x.wav", "cpu", CHUNK, print, overlap=4)
    wav = expression_wav(tmp_path / "input.wav", seconds=0.02)
    paths, gain = clearvoice.render_pair(model=Identity(), wav_path=str(wav), device="cpu", chunk_size=CHUNK,
                                         emit=lambda e: None)
    assert gain == 1.0 and paths["vocals"].is_file()
