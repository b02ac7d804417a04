# SPDX-License-Identifier: MIT
"""Tempo and key of a song: the engine's analysis component.

`analyze(wav_path)` returns {"bpm": float or None, "key": text or None,
"key_es": text or None, "camelot": text or None}, with the tempo from the
autocorrelation of a spectral-flux onset envelope and the key from a pitch-class
profile matched against major and minor key profiles. `key` is the English name
("A major"), `key_es` the Spanish one ("La mayor") and `camelot` the key's code on
the Camelot wheel ("11B").
`key_short(key)` gives the short notation DJ software reads ("A minor" -> "Am").
"""
import numpy as np
import soundfile as sf

_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
# The same tonics in Spanish solfège, with the same sharps.
_NAMES_ES = ("Do", "Do#", "Re", "Re#", "Mi", "Fa", "Fa#", "Sol", "Sol#", "La", "La#", "Si")
_MODES_ES = {"major": "mayor", "minor": "menor"}
# Camelot wheel numbers by tonic, in the order of _NAMES: a fifth up is one step
# clockwise, and a minor key shares its number with its relative major.
_CAMELOT = {
    "major": (8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1),  # letter B
    "minor": (5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10),  # letter A
}
# Krumhansl-Kessler key profiles, tonic first.
_MAJOR = np.array([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88])
_MINOR = np.array([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17])

_KEY_FFT, _KEY_HOP = 4096, 4096  # long windows: pitch resolution
_ONSET_FFT, _ONSET_HOP = 256, 64  # at a quarter rate: 11.6 ms hops, timing resolution
_MIN_BPM, _MAX_BPM = 70.0, 180.0
_FLOOR = 1e-3  # -60 dB below the loudest bin: quieter bins carry no onsets


def _spectrogram(mono, n_fft, hop):
    if len(mono) < n_fft:
        mono = np.pad(mono, (0, n_fft - len(mono)))
    frames = np.lib.stride_tricks.sliding_window_view(mono, n_fft)[::hop]
    window = np.hanning(n_fft).astype(np.float32)
    mags = np.empty((frames.shape[0], n_fft // 2 + 1), dtype=np.float32)
    step = 4096  # frames per block, to bound memory on long songs
    for start in range(0, frames.shape[0], step):
        mags[start:start + step] = np.abs(np.fft.rfft(frames[start:start + step] * window, axis=1))
    return mags


def _tempo(mono, rate):
    # Onsets live well below 3 kHz: average groups of four samples first.
    quarter = mono[: len(mono) // 4 * 4].reshape(-1, 4).mean(axis=1)
    rate = rate / 4
    mags = _spectrogram(quarter, _ONSET_FFT, _ONSET_HOP)
    frame_rate = rate / _ONSET_HOP
    level = np.log10(np.maximum(mags / max(float(mags.max()), 1e-12), _FLOOR))
    flux = np.maximum(np.diff(level, axis=0), 0.0).sum(axis=1)
    if flux.size < 8 or flux.mean() < 0.05:  # a steady sound has no onsets
        return None
    onset = flux - flux.mean()
    if onset.std() < 0.1 * flux.mean():  # evenly spread change: noise, not a beat
        return None
    size = 1 << int(np.ceil(np.log2(2 * onset.size)))
    spectrum = np.fft.rfft(onset, size)
    corr = np.fft.irfft(spectrum * np.conj(spectrum), size)[: onset.size]
    lo = max(1, int(np.floor(60.0 * frame_rate / _MAX_BPM)))
    hi = min(onset.size - 2, int(np.ceil(60.0 * frame_rate / _MIN_BPM)))
    if hi <= lo or corr[0] <= 0:
        return None
    lag = lo + int(np.argmax(corr[lo:hi + 1]))
    if corr[lag] < 0.1 * corr[0]:  # no periodic onsets: no tempo to report
        return None
    # Parabolic interpolation around the peak for a lag between frames.
    a, b, c = corr[lag - 1], corr[lag], corr[lag + 1]
    denom = a - 2 * b + c
    shift = 0.5 * (a - c) / denom if denom != 0 else 0.0
    return round(60.0 * frame_rate / (lag + float(np.clip(shift, -0.5, 0.5))), 2)


def _key(mono, rate):
    mags = _spectrogram(mono, _KEY_FFT, _KEY_HOP)
    freqs = np.fft.rfftfreq(_KEY_FFT, 1.0 / rate)
    band = (freqs >= 55.0) & (freqs <= 2000.0)
    pitch = np.round(12 * np.log2(freqs[band] / 440.0)).astype(int) % 12  # 0 = A
    energy = (mags[:, band] ** 2).sum(axis=0)
    chroma = np.bincount((pitch + 9) % 12, weights=energy, minlength=12)  # 0 = C
    if not np.any(chroma > 0):
        return None
    best = None
    for tonic in range(12):
        rolled = np.roll(chroma, -tonic)
        for profile, mode in ((_MAJOR, "major"), (_MINOR, "minor")):
            score = float(np.corrcoef(rolled, profile)[0, 1])
            if best is None or score > best[0]:
                best = (score, f"{_NAMES[tonic]} {mode}")
    return best[1]


def analyze(wav_path):
    samples, rate = sf.read(str(wav_path), dtype="float32", always_2d=True)
    mono = samples.mean(axis=1, dtype=np.float32)
    if rate > 30000:  # half the rate is plenty for onsets and pitch classes
        mono = 0.5 * (mono[0::2][: len(mono) // 2] + mono[1::2][: len(mono) // 2])
        rate = rate / 2
    if not np.any(mono):
        return {"bpm": None, "key": None, "key_es": None, "camelot": None}
    key = _key(mono, rate)
    key_es, camelot = key_names(key)
    return {"bpm": _tempo(mono, rate), "key": key, "key_es": key_es, "camelot": camelot}


def _tonic_and_mode(key):
    """"F# minor" -> (6, "minor"): the tonic's index in _NAMES and the mode of
    a key `analyze` names; None for anything else."""
    parts = str(key).split()
    if len(parts) == 2 and parts[0] in _NAMES and parts[1] in _MODES_ES:
        return _NAMES.index(parts[0]), parts[1]
    return None


def key_names(key):
    """"A major" -> ("La mayor", "11B"), "F# minor" -> ("Fa# menor", "11A");
    (None, None) for anything that is not a key of `analyze`."""
    parsed = _tonic_and_mode(key)
    if parsed is None:
        return None, None
    tonic, mode = parsed
    letter = "B" if mode == "major" else "A"
    return f"{_NAMES_ES[tonic]} {_MODES_ES[mode]}", f"{_CAMELOT[mode][tonic]}{letter}"


def key_short(key):
    """"A minor" -> "Am", "F# major" -> "F#"; anything else is returned as text."""
    parsed = _tonic_and_mode(key)
    if parsed is None:
        return str(key)
    tonic, mode = parsed
    return _NAMES[tonic] + ("m" if mode == "minor" else "")
