# SPDX-License-Identifier: MIT
"""WAV utilities: stems summed, subtracted, and mixed into the sing-along track."""
import numpy as np
import pytest
import soundfile
import torch

from audio_fixtures import (fake_ffmpeg, fake_ffmpeg_calls, noise_wav, probe, read_samples, sine_wav,
                            use_ffmpeg, write_samples)

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")  # torchaudio's deprecation notices


@pytest.fixture(autouse=True)
def real_ffmpeg(monkeypatch):
    monkeypatch.delenv("TRAKO_FFMPEG", raising=False)


def ramp(frames, channels, start=0.0, step=0.01):
    """Distinct samples: frame i of channel c is start + step * (i + 100 c)."""
    return np.array([[start + step * (i + 100 * c) for c in range(channels)] for i in range(frames)],
                    dtype=np.float32)


def container(path):
    """The first four bytes of a WAV file: RIFF, or RF64 for its large form."""
    with open(path, "rb") as f:
        return f.read(4)


# --- WAV files past what a RIFF header counts ----------------------------------------------
# The limit is 4 GiB of samples; a lowered one makes a file of a few frames
# take the large form, as a set of hours would.


@pytest.mark.parametrize("largest, form", [(10 * 2 * 4, b"RIFF"), (10 * 2 * 4 - 1, b"RF64")])
def test_a_sum_past_the_riff_limit_is_rf64_with_the_same_samples(unmixer, tmp_path, monkeypatch, largest, form):
    monkeypatch.setattr(unmixer, "RIFF_LARGEST_DATA", largest)
    samples = ramp(10, 2)
    dest = unmixer.merge_wavs([write_samples(tmp_path / "a.wav", samples)], tmp_path / "sum.wav")
    assert container(dest) == form
    data, rate = read_samples(dest)
    assert rate == 44100
    np.testing.assert_array_equal(data, samples)
    audio = probe(dest)["audio"]
    assert (audio["codec_name"], int(audio["duration_ts"])) == ("pcm_f32le", 10)


@pytest.mark.parametrize("largest, form", [(9 * 2 * 2, b"RIFF"), (9 * 2 * 2 - 1, b"RF64")])
def test_a_separated_source_past_the_riff_limit_is_rf64_with_demucs_samples(unmixer, tmp_path, monkeypatch, largest,
                                                                             form):
    # Peaks past 1 are rescaled as demucs's writer does; its 16-bit samples
    # are the floats times 32767 cut toward zero.
    source = torch.tensor([[0.0, 0.5, -0.5, 1.5, -1.5, 0.25, 0.1, -0.1, 0.0],
                           [0.3, -0.3, 0.9, -0.9, 0.2, -0.2, 0.7, -0.7, 0.05]])
    expected = np.trunc(source.numpy().T / (1.01 * 1.5) * 32767)
    reference = unmixer.save_source_wav(source, tmp_path / "ref.wav", 44100)
    monkeypatch.setattr(unmixer, "RIFF_LARGEST_DATA", largest)
    dest = unmixer.save_source_wav(source, tmp_path / "stem-vocals.wav", 44100)
    assert container(reference) == b"RIFF" and container(dest) == form
    for path in (reference, dest):
        data, rate = soundfile_ints(path)
        assert rate == 44100
        np.testing.assert_array_equal(data, expected)
    assert probe(dest)["audio"]["codec_name"] == "pcm_s16le"


def soundfile_ints(path):
    data, rate = soundfile.read(str(path), dtype="int16", always_2d=True)
    return data.astype(np.float64), rate


# --- _align_channels_length ------------------------------------------------------------


@pytest.mark.parametrize("shape, channels, length", [
    ((1, 10), 2, 12),  # mono stays mono: the second row is silent
    ((2, 10), 1, 4),
    ((2, 10), 2, 10),
    ((3, 5), 2, 0),
    ((2, 0), 2, 3),
])
def test_align_pads_with_zeros_and_cuts(unmixer, shape, channels, length):
    tensor = torch.arange(1, shape[0] * shape[1] + 1, dtype=torch.float64).reshape(shape)
    before = tensor.clone()
    out = unmixer._align_channels_length(tensor, channels, length)
    assert out.shape == (channels, length) and out.dtype == torch.float64 and out.device.type == "cpu"
    expected = torch.zeros(channels, length, dtype=torch.float64)
    c, n = min(channels, shape[0]), min(length, shape[1])
    expected[:c, :n] = before[:c, :n]
    assert torch.equal(out, expected)
    assert torch.equal(tensor, before)


def test_align_of_mono_ten_to_stereo_twelve(unmixer):
    out = unmixer._align_channels_length(torch.ones(1, 10), 2, 12)
    assert out[0].tolist() == [1.0] * 10 + [0.0, 0.0]
    assert out[1].tolist() == [0.0] * 12


# --- merge_wavs ----------------------------------------------------------------------------


def test_merge_of_different_lengths_keeps_the_longer(unmixer, tmp_path):
    short = ramp(10, 2)
    long = ramp(12, 2, start=-0.5, step=0.02)
    dest = tmp_path / "drums_rest.wav"
    assert unmixer.merge_wavs([write_samples(tmp_path / "a.wav", short), write_samples(tmp_path / "b.wav", long)],
                              dest) == dest
    data, rate = read_samples(dest)
    assert (data.shape, rate) == ((12, 2), 44100)
    np.testing.assert_array_equal(data[:10], short + long[:10])
    np.testing.assert_array_equal(data[10:], long[10:])  # the longer file alone
    assert probe(dest)["audio"]["codec_name"] == "pcm_f32le"


def test_merge_of_mono_and_stereo_is_stereo(unmixer, tmp_path):
    mono = ramp(8, 1)
    stereo = ramp(8, 2, start=0.3)
    dest = unmixer.merge_wavs([write_samples(tmp_path / "m.wav", mono), write_samples(tmp_path / "s.wav", stereo)],
                              tmp_path / "sum.wav")
    data, _ = read_samples(dest)
    np.testing.assert_array_equal(data[:, 0], mono[:, 0] + stereo[:, 0])
    np.testing.assert_array_equal(data[:, 1], stereo[:, 1])  # no copy of the mono channel


def test_merge_of_full_scale_files_is_not_clipped(unmixer, tmp_path):
    full = np.full((20, 2), 1.0, dtype=np.float32)
    full[10:] = -1.0
    paths = [write_samples(tmp_path / f"{i}.wav", full, subtype="PCM_16" if i else "FLOAT") for i in range(2)]
    data, _ = read_samples(unmixer.merge_wavs(paths, tmp_path / "sum.wav"))
    assert data.max() == pytest.approx(2.0, abs=1e-4)
    assert data.min() == pytest.approx(-2.0, abs=1e-4)


def test_merge_of_one_file_is_a_float_copy_at_its_own_rate(unmixer, tmp_path):
    src = noise_wav(tmp_path / "kick.wav", rate=48000, seconds=0.3)
    dest = unmixer.merge_wavs([src], tmp_path / "copy.wav")
    audio = probe(dest)["audio"]
    assert (audio["codec_name"], audio["sample_rate"], audio["channels"]) == ("pcm_f32le", "48000", 2)
    np.testing.assert_allclose(read_samples(dest)[0], read_samples(src)[0], atol=0)


def test_merge_refuses_different_sample_rates(unmixer, tmp_path):
    a = noise_wav(tmp_path / "toms.wav", rate=44100, seconds=0.2)
    b = noise_wav(tmp_path / "hh.wav", rate=48000, seconds=0.2)
    dest = tmp_path / "drums_rest.wav"
    with pytest.raises(RuntimeError) as caught:
        unmixer.merge_wavs([a, b], dest)
    assert str(caught.value) == (f"Cannot merge WAV files of different sample rates: {b} is 48000 Hz, "
                                 f"{a} is 44100 Hz")
    assert not dest.exists()


def test_merge_of_nothing_fails_before_writing(unmixer, tmp_path):
    with pytest.raises(ValueError):
        unmixer.merge_wavs([], tmp_path / "out.wav")
    assert not (tmp_path / "out.wav").exists()


def test_merge_with_a_missing_file_fails_before_writing(unmixer, tmp_path):
    a = noise_wav(tmp_path / "a.wav", seconds=0.2)
    with pytest.raises(Exception):
        unmixer.merge_wavs([a, tmp_path / "missing.wav"], tmp_path / "out.wav")
    assert not (tmp_path / "out.wav").exists()


# --- subtract_wavs ---------------------------------------------------------------------------


def test_subtract_without_subs_is_a_float_copy(unmixer, tmp_path):
    base = sine_wav(tmp_path / "drums.wav", seconds=0.3)
    dest = unmixer.subtract_wavs(base, [], tmp_path / "rest.wav")
    assert probe(dest)["audio"]["codec_name"] == "pcm_f32le"
    np.testing.assert_array_equal(read_samples(dest)[0], read_samples(base)[0])


def test_subtract_keeps_the_base_shape(unmixer, tmp_path):
    base = ramp(10, 2)
    mono_long = ramp(14, 1, start=0.05)  # cut to the base's length, first channel only
    stereo_short = ramp(6, 2, start=-0.2, step=0.03)  # the rest of the base stays
    dest = unmixer.subtract_wavs(write_samples(tmp_path / "drums.wav", base),
                                 [write_samples(tmp_path / "kick.wav", mono_long),
                                  write_samples(tmp_path / "snare.wav", stereo_short)],
                                 tmp_path / "rest.wav")
    data, _ = read_samples(dest)
    expected = base.copy()
    expected[:, 0] -= mono_long[:10, 0]
    expected[:6] -= stereo_short
    assert data.shape == (10, 2)
    np.testing.assert_array_equal(data, expected)


def test_subtract_of_itself_is_silence(unmixer, tmp_path):
    drums = noise_wav(tmp_path / "drums.wav", seconds=0.5)
    data, _ = read_samples(unmixer.subtract_wavs(drums, [drums], tmp_path / "rest.wav"))
    assert not data.any()


def test_subtract_refuses_different_sample_rates(unmixer, tmp_path):
    base = noise_wav(tmp_path / "drums.wav", rate=44100, seconds=0.2)
    sub = noise_wav(tmp_path / "kick.wav", rate=22050, seconds=0.2)
    with pytest.raises(RuntimeError, match=r"^Cannot subtract WAV files of different sample rates: .*kick\.wav is "
                                           r"22050 Hz, .*drums\.wav is 44100 Hz$"):
        unmixer.subtract_wavs(base, [sub], tmp_path / "rest.wav")
    assert not (tmp_path / "rest.wav").exists()


# --- mix_sing_track ----------------------------------------------------------------------------


def test_sing_track_is_24_bit_as_long_as_the_longer_input(unmixer, tmp_path):
    instrumental = noise_wav(tmp_path / "instrumental.wav", seconds=3.0, amplitude=0.9)
    backing = sine_wav(tmp_path / "backing.wav", seconds=2.0)
    dest = tmp_path / "song-para-cantar.wav"
    assert unmixer.mix_sing_track(instrumental, backing, dest) == dest
    audio = probe(dest)["audio"]
    assert (audio["codec_name"], audio["sample_rate"], audio["channels"]) == ("pcm_s24le", "44100", 2)
    assert float(audio["duration"]) == pytest.approx(3.0, abs=0.01)
    data, _ = read_samples(dest)
    assert np.abs(data).max() <= 0.944 + 1e-3  # the limiter holds the peaks


def test_sing_track_stays_aligned_with_its_sources(unmixer, tmp_path):
    # Quiet tones never reach the limit: the mix is the plain, sample-aligned sum.
    t = np.arange(22050) / 44100
    inst = np.stack([0.2 * np.sin(2 * np.pi * 110 * t)] * 2, axis=1)
    back = np.stack([0.1 * np.sin(2 * np.pi * 330 * t[:13230])] * 2, axis=1)
    dest = unmixer.mix_sing_track(write_samples(tmp_path / "inst.wav", inst),
                                  write_samples(tmp_path / "back.wav", back), tmp_path / "out.wav")
    data, _ = read_samples(dest)
    expected = inst.copy()
    expected[:13230] += back
    assert data.shape == expected.shape
    np.testing.assert_allclose(data, expected, atol=1e-5)  # 24-bit steps


def test_sing_track_command_line(unmixer, tmp_path, monkeypatch):
    exe = fake_ffmpeg(tmp_path / "bin")
    use_ffmpeg(monkeypatch, exe)
    unmixer.mix_sing_track(tmp_path / "inst.wav", tmp_path / "back.wav", tmp_path / "out.wav")
    (call,) = fake_ffmpeg_calls(exe)
    assert call["argv"][1:] == [
        "-y", "-hide_banner", "-loglevel", "error",
        "-protocol_whitelist", "file,pipe", "-i", str(tmp_path / "inst.wav"),
        "-protocol_whitelist", "file,pipe", "-i", str(tmp_path / "back.wav"),
        "-filter_complex",
        "[0:a][1:a]amix=inputs=2:normalize=0:duration=longest,alimiter=limit=0.944:level=disabled:latency=1[out]",
        "-map", "[out]", "-codec:a", "pcm_s24le", "-rf64", "auto", str(tmp_path / "out.wav")]


def test_sing_track_failure_carries_ffmpegs_message(unmixer, tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        unmixer.mix_sing_track(tmp_path / "missing.wav", tmp_path / "back.wav", tmp_path / "out.wav")
