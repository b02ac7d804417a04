# SPDX-License-Identifier: MIT
"""The engine's tempo and key estimate on generated music."""
import numpy as np
import pytest

from audio_fixtures import write_samples

RATE = 44100


def tone(freqs, seconds, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    return sum(np.sin(2 * np.pi * f * t) for f in freqs) / len(freqs)


def beat(bpm, seconds, rate=RATE):
    """Short 80 Hz kicks every beat."""
    out = np.zeros(int(seconds * rate))
    kick = np.sin(2 * np.pi * 80 * np.arange(int(0.05 * rate)) / rate) * np.hanning(int(0.05 * rate))
    for start in np.arange(0, seconds, 60.0 / bpm):
        i = int(start * rate)
        out[i:i + kick.size] += kick[: out.size - i]
    return out


def stereo(mono):
    return np.stack([mono, mono], axis=1) * 0.5


@pytest.fixture
def analysis():
    import analysis as module

    return module


@pytest.mark.parametrize("bpm", [92, 120, 128, 174])
def test_tempo_of_a_steady_beat(analysis, tmp_path, bpm):
    path = write_samples(tmp_path / "beat.wav", stereo(beat(bpm, 20) + 0.3 * tone([220], 20)))
    assert analysis.analyze(path)["bpm"] == pytest.approx(bpm, abs=2)


# A minor triad (A C E) and C major triad (C E G), with the tonic doubled low.
@pytest.mark.parametrize("freqs, key, key_es, camelot", [
    ([110.0, 220.0, 261.63, 329.63], "A minor", "La menor", "8A"),
    ([130.81, 261.63, 329.63, 392.0], "C major", "Do mayor", "8B"),
])
def test_key_of_a_held_chord(analysis, tmp_path, freqs, key, key_es, camelot):
    path = write_samples(tmp_path / "chord.wav", stereo(tone(freqs, 8) + beat(120, 8)))
    result = analysis.analyze(path)
    assert list(result) == ["bpm", "key", "key_es", "camelot"]
    assert (result["key"], result["key_es"], result["camelot"]) == (key, key_es, camelot)


# Every key the estimate can name, with its Spanish name and its place on the
# Camelot wheel (major keys B, minor keys A; a fifth up is one step round).
@pytest.mark.parametrize("key, key_es, camelot", [
    ("C major", "Do mayor", "8B"), ("G major", "Sol mayor", "9B"), ("D major", "Re mayor", "10B"),
    ("A major", "La mayor", "11B"), ("E major", "Mi mayor", "12B"), ("B major", "Si mayor", "1B"),
    ("F# major", "Fa# mayor", "2B"), ("C# major", "Do# mayor", "3B"), ("G# major", "Sol# mayor", "4B"),
    ("D# major", "Re# mayor", "5B"), ("A# major", "La# mayor", "6B"), ("F major", "Fa mayor", "7B"),
    ("A minor", "La menor", "8A"), ("E minor", "Mi menor", "9A"), ("B minor", "Si menor", "10A"),
    ("F# minor", "Fa# menor", "11A"), ("C# minor", "Do# menor", "12A"), ("G# minor", "Sol# menor", "1A"),
    ("D# minor", "Re# menor", "2A"), ("A# minor", "La# menor", "3A"), ("F minor", "Fa menor", "4A"),
    ("C minor", "Do menor", "5A"), ("G minor", "Sol menor", "6A"), ("D minor", "Re menor", "7A"),
])
def test_spanish_name_and_camelot_code_of_every_key(analysis, key, key_es, camelot):
    assert analysis.key_names(key) == (key_es, camelot)


@pytest.mark.parametrize("key", [None, "", "Bb major", "A dorian", "a minor", "A  minor x"])
def test_no_spanish_name_or_code_for_what_is_not_a_key(analysis, key):
    assert analysis.key_names(key) == (None, None)


def test_a_steady_tone_has_no_tempo_and_silence_nothing(analysis, tmp_path):
    assert analysis.analyze(write_samples(tmp_path / "tone.wav", stereo(tone([440], 10))))["bpm"] is None
    assert analysis.analyze(write_samples(tmp_path / "silence.wav", np.zeros((RATE, 2)))) == \
        {"bpm": None, "key": None, "key_es": None, "camelot": None}


@pytest.mark.parametrize("key, short", [
    ("A minor", "Am"), ("C major", "C"), ("F# minor", "F#m"), ("Bb", "Bb"), ("", ""),
])
def test_short_key_notation(analysis, key, short):
    assert analysis.key_short(key) == short


def test_unreadable_file_raises(analysis, tmp_path):
    path = tmp_path / "broken.wav"
    path.write_bytes(b"RIFF garbage")
    with pytest.raises(Exception):
        analysis.analyze(path)
