# SPDX-License-Identifier: MIT
"""Real exports of generated tones: custom mixes and cut stems in each
format, the limiter's alignment, and .stem.mp4 files of 2, 4, 6 and 8-stem
jobs, each checked with FFmpeg's own tools, AtomicParsley, mutagen and
sample-level reading."""
import json
import random
import re
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from conftest import RATE, decode, probe, run_checked, tone, write_job
from export_jobs import (export_entries, ffmpeg_writing_into, has_ended, long_mix_request,
                         stop_ffmpeg_writing_into, wait_for_export_in, write_long_job)
from waiting import wait_for

FOUR = {"vocals": 440.0, "drums": 220.0, "bass": 110.0, "other": 880.0}
# -80 dBFS as a linear peak.
QUIET = 10 ** (-80 / 20)

STEM_JSON = (
    '{"mastering_dsp":{"compressor":{"enabled":false,"ratio":3,"output_gain":0.5,"release":0.3,"attack":0.003,'
    '"input_gain":0.5,"threshold":0,"hp_cutoff":300,"dry_wet":50},"limiter":{"enabled":false,"release":0.05,'
    '"threshold":0,"ceiling":-0.35}},"version":1,"stems":[{"color":"#009E73","name":"Drums"},{"color":"#D55E00",'
    '"name":"Bass"},{"color":"#CC79A7","name":"Melody"},{"color":"#56B4E9","name":"Vocals"}]}'
)


def seconds_to_frames(s):
    return int(round(s * RATE))


# --- the mix export ------------------------------------------------------------


def test_the_limited_mix_is_sample_aligned_with_the_sum_of_its_stems(runner, ffmpeg, tmp_path):
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, {"vocals": 440.0, "bass": 660.0})
    request = {"outputDir": str(job), "format": "wav", "label": "alineada",
               "stems": [{"path": stems["vocals"], "gain": 1}, {"path": stems["bass"], "gain": 0.5}]}
    out = runner.export("export_mix", request)
    assert out == job / "mezcla-alineada.wav"
    mixed, rate = sf.read(out, dtype="float64")
    assert rate == RATE
    # Below the limit (peak 0.1875 < 0.944) the limiter passes the sum
    # through; 24-bit samples are within one step (2**-23) of it.
    expected = tone(440.0, 3.0).astype(np.float64) + 0.5 * tone(660.0, 3.0).astype(np.float64)
    assert mixed.shape == expected.shape
    assert np.max(np.abs(mixed - expected)) < 2 ** -22

    # Without the limiter's latency option the same graph comes out 5 ms late
    # (its attack): 219 frames at 44.1 kHz.
    late = tmp_path / "late.wav"
    run_checked([ffmpeg, "-v", "error", "-nostdin", "-i", stems["vocals"], "-i", stems["bass"], "-filter_complex",
                 "[0:a]volume=1.0000[a0];[1:a]volume=0.5000[a1];[a0][a1]amix=inputs=2:normalize=0:duration=longest,"
                 "alimiter=limit=0.944:level=disabled[out]", "-map", "[out]", "-codec:a", "pcm_s24le", late])
    shifted, _ = sf.read(late, dtype="float64")
    lag = next(k for k in range(1000) if np.max(np.abs(shifted[k:k + 4410] - expected[:4410])) < 2 ** -22)
    assert lag == 219


# codec, and how far the duration may be off: one frame of the codec.
FORMATS = {
    "wav": ("pcm_s24le", 1),
    "flac": ("flac", 4608),
    "mp3": ("mp3", 1152),
}


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_a_cut_mix_has_its_format_its_length_and_silent_muted_regions(runner, ffmpeg, ffprobe, tmp_path, fmt):
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, FOUR, seconds=4.0)
    # The range 1.0-3.5 s; vocals muted 2.0-2.6 s and drums 1.9-2.7 s, bass
    # and other left out (gain 0), so the mix is silent from 2.0 to 2.6 s.
    request = {
        "outputDir": str(job), "format": fmt.upper(), "label": "Corte 1", "range": {"start": 1.0, "end": 3.5},
        "stems": [
            {"path": stems["vocals"], "gain": 0.8, "silences": [{"start": 2.0, "end": 2.6}]},
            {"path": stems["drums"], "gain": 0.8, "silences": [{"start": 2.3, "end": 2.7}, {"start": 1.9, "end": 2.4}]},
            {"path": stems["bass"], "gain": 0},
            {"path": stems["other"], "gain": -1},
        ],
    }
    out = runner.export("export_mix", request)
    assert out == job / f"mezcla-corte-1.{fmt}"

    codec, frame = FORMATS[fmt]
    info = probe(ffprobe, out)
    [stream] = info["streams"]
    assert stream["codec_name"] == codec
    assert int(stream["sample_rate"]) == RATE
    assert stream["channels"] == 2
    # MP3 reports its encoder delay as the start time: the audio's length is
    # the duration after it.
    length = float(info["format"]["duration"]) - float(info["format"].get("start_time", 0))
    assert abs(length - 2.5) <= frame / RATE

    assert abs(len(decode(ffmpeg, out)) - 2.5 * RATE) <= frame

    audio, rate = sf.read(out, dtype="float64")
    assert rate == RATE
    # In the output the cut starts at 0: the region is 1.0-1.6 s there, its
    # ramps end 0.01 s outside it (MP3 gets a little more for its filter bank).
    margin = 0.03 if fmt == "mp3" else 0.0
    inside = audio[seconds_to_frames(1.0 + margin):seconds_to_frames(1.6 - margin)]
    assert np.max(np.abs(inside)) < QUIET
    after = audio[seconds_to_frames(1.75):seconds_to_frames(2.3)]
    # Both tones back: 0.8 * 0.125 each, up to 0.2 together.
    assert np.max(np.abs(after)) > 0.15
    if fmt != "mp3":
        # Sample-aligned at the range start: output frame k is song frame
        # 44,100 + k, past the 0.01 s fade-in and up to the first ramp.
        song = 0.8 * (tone(440.0, 4.0).astype(np.float64) + tone(220.0, 4.0).astype(np.float64))
        k0, k1 = seconds_to_frames(0.02), seconds_to_frames(0.88)
        assert np.max(np.abs(audio[k0:k1] - song[RATE + k0:RATE + k1])) < 2 ** -20


def test_a_cut_stem_is_named_as_a_track_and_a_second_export_takes_the_next_name(runner, tmp_path):
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, FOUR, seconds=1.0)
    request = {"outputDir": f"  {job}  ", "format": "wav", "label": "Batería recortada", "kind": "stem",
               "stems": [{"path": stems["drums"], "gain": 1.7}]}
    first = runner.export("export_mix", request)
    second = runner.export("export_mix", request)
    assert (first.name, second.name) == ("pista-bater-a-recortada.wav", "pista-bater-a-recortada-2.wav")
    # A gain above 1 plays at 1: the file is the stem itself, within 24 bits.
    audio, _ = sf.read(second, dtype="float64")
    assert np.max(np.abs(audio - tone(220.0, 1.0))) < 2 ** -22
    assert sorted(p.name for p in job.iterdir()) == sorted(["manifest.json", first.name, second.name, "stems"])


# --- a trimmed export reads only its range ---------------------------------------

# Stems as the worker writes them, and MP3s of other bit rates (a file of
# a constant 128 kb/s, a variable one with its Xing tag and one written to
# a pipe, which has none): extension, codec arguments, written to a pipe.
STEM_CODECS = {
    "wav": ("wav", ["-codec:a", "pcm_s24le"], False),
    "flac": ("flac", ["-codec:a", "flac"], False),
    "mp3": ("mp3", ["-codec:a", "libmp3lame", "-b:a", "320k"], False),
    "mp3_128k": ("mp3", ["-codec:a", "libmp3lame", "-b:a", "128k"], False),
    "mp3_vbr": ("mp3", ["-codec:a", "libmp3lame", "-q:a", "4"], False),
    "mp3_vbr_streamed": ("mp3", ["-codec:a", "libmp3lame", "-q:a", "4", "-f", "mp3"], True),
}
OUT_CODECS = {
    "wav": ["-codec:a", "pcm_s24le"],
    "flac": ["-codec:a", "flac", "-sample_fmt", "s32"],
    "mp3": ["-codec:a", "libmp3lame", "-b:a", "320k"],
}
# A range that starts and ends between samples, far past the 1 s lead-in.
CUT = (21.3721, 25.0113)
GAINS = [1.0, 0.8, 1.0, 0.6]
# Per stem, muted regions relative to the range: one the seeked inputs
# never reach, one around where they start, one across the range's start,
# others inside, across its end and past it.
S, E = CUT
SILENCES = [
    [(S - 5, S - 3), (S - 1.1, S - 0.95), (S + 1.0, S + 1.5)],
    [],
    [(S - 0.004, S + 0.3), (S + 1.0, S + 1.5), (E - 0.2, E + 0.5)],
    [(E + 3, E + 4)],
]


def write_loud_stems(ffmpeg, job, fmt, lengths):
    """Four stems of a tone under noise, each of its length in seconds: mixed
    at GAINS they peak near 2, so the limiter works all the time."""
    (job / "stems").mkdir(parents=True)
    ext, codec, streamed = STEM_CODECS[fmt]
    paths = []
    for i, seconds in enumerate(lengths):
        path = job / "stems" / f"s{i}.{ext}"
        r = run_checked([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                         f"sine=frequency={220 * (i + 1) + 7}:duration={seconds}", "-f", "lavfi", "-i",
                         f"anoisesrc=d={seconds}:a=0.5:seed={i + 1}", "-filter_complex", "amix=inputs=2:normalize=0",
                         "-ac", "2", "-ar", str(RATE), *codec, "pipe:1" if streamed else path])
        if streamed:
            path.write_bytes(r.stdout)
        paths.append(str(path))
    (job / "manifest.json").write_text(json.dumps({"input": "/music/set.mp3", "format": ext, "stems": {}}))
    return paths


def documented_graph(gains, silences, cut=None):
    """The mix's graph as documented, the reference for every export's
    samples: every stem read from the song's start, one expression that
    multiplies each sample by every region's factor (the regions given apart,
    neither touching nor overlapping), the cut made after the mix."""
    def n(x):
        return f"{x:.4f}"
    graph = ""
    for i, (gain, regions) in enumerate(zip(gains, silences)):
        graph += f"[{i}:a]volume={n(min(gain, 1))}"
        if regions:
            graph += ",aeval=exprs='val(ch)" + "".join(
                f"*(1-clip(min((t-{n(max(a - 0.01, 0))})/0.01,({n(b + 0.01)}-t)/0.01),0,1))" for a, b in regions)
            graph += "':c=same"
        graph += f"[a{i}];"
    graph += "".join(f"[a{i}]" for i in range(len(gains)))
    graph += f"amix=inputs={len(gains)}:normalize=0:duration=longest,alimiter=limit=0.944:level=disabled:latency=1"
    if cut:
        start, end = cut
        graph += (f",atrim=start={n(start)}:end={n(end)},asetpts=PTS-STARTPTS,afade=t=in:d=0.01,"
                  f"afade=t=out:st={n(end - start - 0.01)}:d=0.01")
    return graph + "[out]"


def samples(ffmpeg, path):
    """Every sample of a file as FFmpeg decodes it, as 32-bit integers."""
    r = run_checked([ffmpeg, "-v", "error", "-nostdin", "-i", path, "-f", "s32le", "pipe:1"])
    return np.frombuffer(r.stdout, dtype="<i4").reshape(-1, 2)


def engine_logging_ffmpeg(folder, ffmpeg, log):
    """An engine folder whose install configuration names an "ffmpeg" that
    writes its arguments to `log`, one a line, and runs the real one."""
    (folder / "worker").mkdir(parents=True)
    (folder / "worker" / "separate.py").write_text("")
    script = folder / "ffmpeg"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{log}'\nexec '{ffmpeg}' \"$@\"\n")
    script.chmod(0o755)
    config = {"python": sys.executable, "ffmpeg_bin": str(script)}
    (folder / "trako-kovi.config.json").write_text(json.dumps(config))
    return folder


# stems' format, export format, the stems' lengths, whether the inputs are
# seeked.
TRIMS = {
    "wav_stems_to_wav": ("wav", "wav", [30] * 4, True),
    "flac_stems_to_flac": ("flac", "flac", [30] * 4, True),
    # An MP3 decoder settles within the lead-in.
    "mp3_stems_to_wav": ("mp3", "wav", [30] * 4, True),
    # The range starts past 128/320 of the song, where reading at 320 kb/s
    # would have reached the file's end; FFmpeg finds a variable bit rate's
    # frames as exactly, with or without the encoder's tag.
    "late_range_of_128k_mp3_stems": ("mp3_128k", "wav", [30] * 4, True),
    "late_range_of_vbr_mp3_stems": ("mp3_vbr", "flac", [30] * 4, True),
    "late_range_of_untagged_vbr_mp3_stems": ("mp3_vbr_streamed", "wav", [30] * 4, True),
    "flac_stems_to_mp3": ("flac", "mp3", [30] * 4, True),
    # The second stem ends before the range: it only stops adding to the mix.
    "a_later_stem_ends_before_the_range": ("wav", "flac", [30, 10, 30, 30], True),
    # The mix's clock follows its first input: read from the start.
    "the_first_stem_ends_before_the_range": ("flac", "wav", [10, 30, 30, 30], False),
}


@pytest.mark.parametrize("case", sorted(TRIMS))
def test_a_trimmed_export_has_the_samples_of_the_whole_songs_mix(runner, ffmpeg, tmp_path, case):
    stem_fmt, fmt, lengths, seeked = TRIMS[case]
    job = tmp_path / "jobs" / "job"
    paths = write_loud_stems(ffmpeg, job, stem_fmt, lengths)
    log = tmp_path / "ffmpeg-args.txt"
    runner.env["TRAKO_KOVI_HOME"] = str(engine_logging_ffmpeg(tmp_path / "engine", ffmpeg, log))
    request = {"outputDir": str(job), "format": fmt, "label": "corte",
               "stems": [{"path": p, "gain": g, "silences": [{"start": a, "end": b} for a, b in regions]}
                         for p, g, regions in zip(paths, GAINS, SILENCES)]}

    trimmed_file = runner.export("export_mix", {**request, "range": {"start": CUT[0], "end": CUT[1]}})
    args = log.read_text().splitlines()
    assert ("-ss" in args) == seeked, args
    assert ("-copyts" in args) == seeked, args
    trimmed = samples(ffmpeg, trimmed_file)

    # The documented graph over the whole song gives the same file, to the
    # last sample, fades and muted regions included.
    reference = tmp_path / f"reference.{fmt}"
    run_checked([ffmpeg, "-v", "error", "-nostdin", *[a for p in paths for a in ("-i", p)], "-filter_complex",
                 documented_graph(GAINS, SILENCES, CUT), "-map", "[out]", *OUT_CODECS[fmt], reference])
    assert np.array_equal(trimmed, samples(ffmpeg, reference))
    if fmt == "mp3":
        return

    # It lasts exactly the range (the cut is at the nearest samples) and,
    # between its 0.01 s fades (441 samples), holds the untrimmed export's
    # samples of the same span.
    first, last = round(CUT[0] * RATE), round(CUT[1] * RATE)
    assert len(trimmed) == last - first
    whole = samples(ffmpeg, runner.export("export_mix", request))
    fade = 442
    assert np.array_equal(trimmed[fade:-fade], whole[first + fade:last - fade])
    # The limiter was at work in the range.
    assert np.max(np.abs(trimmed)) >= int(0.94 * 2 ** 31)


# --- ranges the stems do not fill ----------------------------------------------------

RANGE_PAST_THE_END = ("El recorte de exportación va más allá del final de las pistas. Ajústalo a la duración de la "
                      "canción.")
SILENT_RENDER = ("La exportación salió sin audio: las pistas no tienen sonido que exportar. No se ha guardado ningún "
                 "archivo.")
SHORT_RENDER = ("La exportación salió con menos audio del que pide el recorte: las pistas no llegan a cubrirlo. No se "
                "ha guardado ningún archivo.")


def overstate_mp3_tag(path, frames):
    """Writes `frames` as the frame count of the file's Xing/Info tag; the
    byte count it gives stays true."""
    data = bytearray(path.read_bytes())
    at = max(data.find(b"Xing"), data.find(b"Info"))
    assert at > 0 and int.from_bytes(data[at + 4:at + 8], "big") & 3 == 3, "a tag with frames and bytes"
    data[at + 8:at + 12] = frames.to_bytes(4, "big")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("tag", ["honest", "overstated"])
def test_a_first_mp3_stem_is_as_long_as_its_frames_whatever_its_tag_says(runner, ffmpeg, tmp_path, tag):
    # A first stem of 10 s, its tag saying 60 s where overstated, then three of 60 s.
    job = tmp_path / "jobs" / "job"
    paths = write_loud_stems(ffmpeg, job, "wav", [60, 60, 60])
    first = job / "stems" / "first.mp3"
    run_checked([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=330:duration=10", "-ac", "2",
                 "-ar", str(RATE), "-codec:a", "libmp3lame", "-b:a", "320k", first])
    if tag == "overstated":
        overstate_mp3_tag(first, 60 * RATE // 1152 + 1)
    log = tmp_path / "ffmpeg-args.txt"
    runner.env["TRAKO_KOVI_HOME"] = str(engine_logging_ffmpeg(tmp_path / "engine", ffmpeg, log))
    request = {"outputDir": str(job), "format": "wav", "label": "corte", "range": {"start": 40, "end": 44},
               "stems": [{"path": p, "gain": 0.5} for p in [str(first), *paths]]}

    written = runner.export("export_mix", request)
    # The mix's clock is its first input's, which has no audio at 40 s: read
    # from the start, the range holds the other stems' 4 s.
    assert "-ss" not in log.read_text().splitlines()
    assert len(samples(ffmpeg, written)) == 4 * RATE


def test_a_range_past_the_stems_is_refused_before_ffmpeg_runs(runner, ffmpeg, tmp_path):
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, FOUR)  # 3 s each
    log = tmp_path / "ffmpeg-args.txt"
    runner.env["TRAKO_KOVI_HOME"] = str(engine_logging_ffmpeg(tmp_path / "engine", ffmpeg, log))
    before = sorted(p.name for p in job.iterdir())
    for start, end in [(5.0, 7.0), (2.0, 4.0)]:
        line = runner.run("export_mix", {"outputDir": str(job), "format": "wav", "label": "corte",
                                         "range": {"start": start, "end": end},
                                         "stems": [{"path": p, "gain": 1} for p in stems.values()]})
        assert line == {"error": RANGE_PAST_THE_END}
    assert not log.exists(), "FFmpeg never ran"
    assert sorted(p.name for p in job.iterdir()) == before


# Stems whose length their headers do not tell (AAC in MP4): FFmpeg runs,
# and a file that holds less audio than the range asks for is no export.
@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3"])
def test_an_export_without_the_audio_its_range_asks_for_fails_and_leaves_no_file(runner, ffmpeg, tmp_path, fmt):
    job = tmp_path / "jobs" / "job"
    (job / "stems").mkdir(parents=True)
    paths = []
    for i in range(2):
        path = job / "stems" / f"s{i}.m4a"
        run_checked([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i", f"sine=frequency={220 * (i + 1)}:duration=3",
                     "-ac", "2", "-ar", str(RATE), "-codec:a", "aac", path])
        paths.append(str(path))
    (job / "manifest.json").write_text(json.dumps({"input": "/music/set.mp3", "format": "m4a", "stems": {}}))
    before = sorted(p.name for p in job.iterdir())
    request = {"outputDir": str(job), "format": fmt, "label": "corte",
               "stems": [{"path": p, "gain": 1} for p in paths]}
    for (start, end), text in [((5.0, 7.0), SILENT_RENDER), ((2.0, 5.0), SHORT_RENDER)]:
        assert runner.run("export_mix", {**request, "range": {"start": start, "end": end}}) == {"error": text}
        assert sorted(p.name for p in job.iterdir()) == before
    # Inside the stems, the export is made.
    written = runner.export("export_mix", {**request, "range": {"start": 0.5, "end": 2.5}})
    assert abs(len(samples(ffmpeg, written)) - 2 * RATE) <= (1152 * 3 if fmt == "mp3" else 1)


# --- stems of unequal length: silence past a stem's end --------------------------

# A song of 36 s whose stems end at 24 s (FLAC), 12 s (MP3) and 36 s (WAV),
# each its own tone: the Studio's song is its longest stem.
UNEVEN = {"vocals": (440, 24, "flac"), "drums": (660, 12, "mp3"), "bass": (220, 36, "wav")}
# What is exported (stem names, kind), the range (none: the whole song),
# and which tone sounds in each second of the output.
UNEVEN_EXPORTS = {
    "mix_past_the_drums_end_bass_muted": (["vocals", "drums"], "mix", (20.0, 30.0)),
    "mix_whole_song_bass_muted": (["vocals", "drums"], "mix", None),
    "drums_cut_across_their_end": (["drums"], "stem", (10.0, 20.0)),
    "drums_cut_wholly_past_their_end": (["drums"], "stem", (14.0, 20.0)),
}


def write_uneven_job(ffmpeg, job):
    (job / "stems").mkdir(parents=True)
    stems = {}
    for name, (freq, seconds, fmt) in UNEVEN.items():
        path = job / "stems" / f"{name}.{fmt}"
        run_checked([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                     f"sine=frequency={freq}:duration={seconds}", "-ac", "2", "-ar", str(RATE), path])
        stems[name] = str(path)
    (job / "manifest.json").write_text(json.dumps({"input": "/music/set.mp3", "format": "wav", "stems": stems}))
    return stems


@pytest.mark.parametrize("case", sorted(UNEVEN_EXPORTS))
def test_a_range_inside_the_song_exports_silence_past_a_short_stems_end(runner, ffmpeg, ffprobe, tmp_path, case):
    names, kind, cut = UNEVEN_EXPORTS[case]
    job = tmp_path / "jobs" / "job"
    stems = write_uneven_job(ffmpeg, job)
    request = {"outputDir": str(job), "format": "wav", "label": case, "kind": kind, "range": None,
               "stems": [{"path": stems[n], "gain": 1} for n in names]}
    if cut:
        request["range"] = {"start": cut[0], "end": cut[1]}
    out = runner.export("export_mix", request)

    start, end = cut or (0.0, 36.0)
    # The length asked for: the range, or the whole song (its 36 s bass, muted).
    assert abs(float(probe(ffprobe, out)["format"]["duration"]) - (end - start)) <= 1 / RATE
    audio = decode(ffmpeg, out)
    # Second by second, away from the stems' ends (MP3's frames blur them),
    # the tones of the stems that sound then, and no other: 1 Hz DFT bins
    # of the left channel, a sounding tone at its full 0.125.
    for second in range(int(end - start)):
        song = start + second
        if any(song - 0.1 < length < song + 1.1 for _, length, _ in UNEVEN.values()):
            continue
        x = audio[second * RATE:(second + 1) * RATE, 0].astype(np.float64)
        for name, (freq, length, _) in UNEVEN.items():
            level = 2 * np.abs(np.fft.rfft(x)[freq]) / RATE
            sounding = name in names and song + 1 <= length
            assert (level > 0.05 if sounding else level < 1e-3), (case, song, name, level)


# --- many muted regions cost one pass, with the same samples -----------------------

DENSE_SECONDS = 3.0


def dense_regions(seed):
    """64 muted regions over DENSE_SECONDS: one from 0 and one past the end;
    between them short ones close enough that their ramps overlap and a few
    long enough to hold whole frames of every decoder."""
    rng = random.Random(seed)
    regions = [(0.0, 0.03)]
    t = 0.045
    while len(regions) < 63:
        length = rng.choice([0.0102, 0.0102, 0.015, 0.02, 0.02, 0.03, 0.04, 0.13])
        gap = rng.choice([0.001, 0.003, 0.006, 0.012])
        regions.append((round(t, 4), round(t + length, 4)))
        t += length + gap
    assert t < DENSE_SECONDS - 0.1
    return regions + [(DENSE_SECONDS - 0.05, DENSE_SECONDS + 1)]


def exported_and_reference(runner, ffmpeg, tmp_path, job, request, gains, silences):
    """The samples of the export as WAV and as FLAC (both 24-bit), and of
    the documented graph's render, with FFmpeg's arguments for the WAV."""
    log = tmp_path / "ffmpeg-args.txt"
    runner.env["TRAKO_KOVI_HOME"] = str(engine_logging_ffmpeg(tmp_path / "engine", ffmpeg, log))
    written = {}
    for fmt in ("wav", "flac"):
        written[fmt] = samples(ffmpeg, runner.export("export_mix", {**request, "format": fmt}))
        if fmt == "wav":
            args = log.read_text().splitlines()
    reference = tmp_path / "reference.wav"
    paths = [s["path"] for s in request["stems"]]
    run_checked([ffmpeg, "-v", "error", "-nostdin", *[a for p in paths for a in ("-i", p)], "-filter_complex",
                 documented_graph(gains, silences), "-map", "[out]", *OUT_CODECS["wav"], reference])
    return written, samples(ffmpeg, reference), args


def test_a_mix_of_stems_with_64_regions_each_has_the_samples_of_the_single_product(runner, ffmpeg, tmp_path):
    job = tmp_path / "jobs" / "job"
    # Eight stems as the worker writes them in each format, one without regions.
    (job / "stems").mkdir(parents=True)
    paths = []
    for i, fmt in enumerate(["wav", "flac", "mp3", "wav", "flac", "mp3", "wav", "wav"]):
        path = job / "stems" / f"s{i}.{STEM_CODECS[fmt][0]}"
        run_checked([ffmpeg, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                     f"sine=frequency={220 * (i + 1) + 7}:duration={DENSE_SECONDS}", "-f", "lavfi", "-i",
                     f"anoisesrc=d={DENSE_SECONDS}:a=0.5:seed={i + 1}", "-filter_complex",
                     "amix=inputs=2:normalize=0", "-ac", "2", "-ar", str(RATE), *STEM_CODECS[fmt][1], path])
        paths.append(str(path))
    (job / "manifest.json").write_text(json.dumps({"input": "/music/song.mp3", "stems": {}}))
    gains = [0.9, 0.8, 1.7, 0.5, 1, 0.7, 0.6, 0.5]
    silences = [dense_regions(seed) for seed in range(1, 8)] + [[]]
    request = {"outputDir": str(job), "label": "densa",
               "stems": [{"path": p, "gain": g, "silences": [{"start": a, "end": b} for a, b in regions]}
                         for p, g, regions in zip(paths, gains, silences)]}

    written, reference, args = exported_and_reference(runner, ffmpeg, tmp_path, job, request, gains, silences)
    # A graph this long (past what Linux takes as one argument) goes to
    # FFmpeg in a file it inherits.
    assert re.fullmatch(r"pipe:[3-9]", args[args.index("-filter_complex_script") + 1])
    for fmt, got in written.items():
        assert got.shape == reference.shape, fmt
        assert np.array_equal(got, reference), fmt
    # The limiter was at work, and the regions are silent.
    assert np.max(np.abs(reference)) >= int(0.94 * 2 ** 31)


def test_a_stem_with_64_regions_has_the_samples_of_the_single_product(runner, ffmpeg, tmp_path):
    job = tmp_path / "jobs" / "job"
    # FLAC: the longest frames (4,608 samples) of the worker's formats.
    [path] = write_loud_stems(ffmpeg, job, "flac", [DENSE_SECONDS])
    silences = [dense_regions(4)]
    request = {"outputDir": str(job), "label": "Voz recortada", "kind": "stem",
               "stems": [{"path": path, "gain": 1, "silences": [{"start": a, "end": b} for a, b in silences[0]]}]}

    written, reference, args = exported_and_reference(runner, ffmpeg, tmp_path, job, request, [1], silences)
    assert "-filter_complex" in args
    for fmt, got in written.items():
        assert np.array_equal(got, reference), fmt
    # Inside the long regions (past their 0.01 s ramps) every sample is 0.
    for a, b in silences[0]:
        if b - a > 0.1:
            assert not np.any(reference[round((a + 0.01) * RATE):round(min(b, DENSE_SECONDS) * RATE) - 1]), (a, b)


# --- the .stem.mp4 export ------------------------------------------------------

# Each job's stems with a frequency of their own, and the stems each track
# (master, then Drums, Bass, Melody, Vocals) must hold.
JOBS = {
    "four": ({"vocals": 440, "drums": 220, "bass": 110, "other": 880},
             [None, ["drums"], ["bass"], ["other"], ["vocals"]]),
    "six": ({"vocals": 440, "drums": 220, "bass": 110, "guitar": 330, "piano": 550, "other": 880},
            [None, ["drums"], ["bass"], ["guitar", "other", "piano"], ["vocals"]]),
    "ziz_uz": ({"vocals": 440, "lead": 500, "backing": 600, "bass": 110, "kick": 150, "snare": 250,
                "drums_rest": 300, "other": 880},
               [None, ["drums_rest", "kick", "snare"], ["bass"], ["other"], ["vocals"]]),
    "two": ({"vocals": 440, "instrumental": 880}, [None, [], [], ["instrumental"], ["vocals"]]),
}
TRACKS = ["Master", "Drums", "Bass", "Melody", "Vocals"]


def level_at(audio, freq):
    """The amplitude of one frequency in the left channel, by its DFT bin."""
    x = audio[RATE // 2:RATE // 2 + RATE, 0].astype(np.float64)  # one second: 1 Hz bins
    return 2 * np.abs(np.fft.rfft(x)[int(freq)]) / len(x)


def read_stem_box(system_python, path):
    """The payload of moov/udta/stem as mutagen reads it."""
    script = (
        "import sys\n"
        "from mutagen.mp4 import Atoms\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    atoms = Atoms(f)\n"
        "    ok, data = atoms.path(b'moov', b'udta', b'stem')[-1].read(f)\n"
        "    assert ok\n"
        "    sys.stdout.buffer.write(data)\n"
    )
    return run_checked([system_python, "-c", script, path]).stdout


def atom_tree(atomicparsley, path):
    """(depth, name, start, size) of every atom AtomicParsley lists."""
    r = run_checked([atomicparsley, path, "-T"])
    atoms = []
    for line in r.stdout.decode("utf-8", errors="replace").splitlines():
        m = re.match(r"^\ufeff?(\s*)Atom (.{4}) @ (\d+) of size: (\d+), ends @ (\d+)", line)
        if m:
            atoms.append((len(m.group(1)), m.group(2), int(m.group(3)), int(m.group(4))))
    return atoms


@pytest.mark.parametrize("kind", sorted(JOBS))
def test_a_stem_mp4_has_the_layouts_five_tracks_and_stem_box(runner, ffmpeg, ffprobe, atomicparsley,
                                                              system_python, tmp_path, kind):
    tones, groups = JOBS[kind]
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, tones, seconds=2.0)
    out = runner.export("export_ni_stems", {"outputDir": str(job), "stems": stems, "label": "Mi canción"})
    assert out == job / "mi-canci-n.stem.mp4"

    info = probe(ffprobe, out)
    assert [s["codec_type"] for s in info["streams"]] == ["audio"] * 5
    for k, s in enumerate(info["streams"]):
        assert s["codec_name"] == "aac"
        assert int(s["sample_rate"]) == RATE
        assert s["channels"] == 2
        assert s["disposition"]["default"] == (1 if k == 0 else 0)
        assert s["tags"]["handler_name"] == TRACKS[k]
        # Every track decodes on its own.
        r = subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-i", out, "-map", f"0:a:{k}", "-f", "null", "-"],
                           capture_output=True, timeout=300)
        assert r.returncode == 0 and not r.stderr, r.stderr

    assert read_stem_box(system_python, out) == STEM_JSON.encode()

    atoms = atom_tree(atomicparsley, out)
    top = [a for a in atoms if a[0] == 0]
    assert [a[1] for a in top][-1] == "moov"
    assert top[-1][2] + top[-1][3] == out.stat().st_size
    assert any(a[1] == "mdat" for a in top)
    stem_atoms = [a for a in atoms if a[1] == "stem"]
    assert len(stem_atoms) == 1 and stem_atoms[0][3] == 8 + len(STEM_JSON)

    # Each group holds its members' tones and no other stem's; the master holds
    # every grouped stem.
    for k in range(5):
        audio = decode(ffmpeg, out, k)
        members = [n for n in tones if any(n in g for g in groups[1:] if g)] if k == 0 else groups[k]
        for name, freq in tones.items():
            level = level_at(audio, freq)
            if name in members:
                assert level > 0.1, (TRACKS[k], name, level)
            else:
                assert level < 0.005, (TRACKS[k], name, level)
        if not members:
            assert np.max(np.abs(audio)) < QUIET, TRACKS[k]


def test_a_stem_mp4_without_usable_stems_fails_and_leaves_nothing(runner, tmp_path):
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, {"voice": 440.0}, seconds=1.0)
    line = runner.run("export_ni_stems", {"outputDir": str(job), "stems": stems, "label": "x"})
    assert line == {"error": "No hay pistas para exportar en formato Stems."}
    assert sorted(p.name for p in job.iterdir()) == ["manifest.json", "stems"]
    account = json.loads((tmp_path / "data" / "com.kovidj.trakokovi" / "account.json").read_text())
    assert account["recent_errors"][-1].endswith("] export_ni_stems: No hay pistas para exportar en formato Stems.")


# --- names as long as a folder entry may be --------------------------------------

# command, kind, format, final name's length in bytes: the longest (255) and
# a few shorter ones.
LONG_NAMES = [
    ("export_mix", "mix", "wav", 255),
    ("export_mix", "mix", "mp3", 250),
    ("export_mix", "stem", "flac", 255),
    ("export_mix", "stem", "wav", 252),
    ("export_ni_stems", None, None, 255),
    ("export_ni_stems", None, None, 250),
]


@pytest.mark.parametrize("command,kind,fmt,length", LONG_NAMES)
def test_a_final_name_of_up_to_255_bytes_is_exported(runner, ffprobe, tmp_path, command, kind, fmt, length):
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, FOUR, seconds=1.0)
    if command == "export_ni_stems":
        # "<slug>.stem.mp4"
        label = "s" * (length - len(".stem.mp4"))
        out = runner.export(command, {"outputDir": str(job), "stems": stems, "label": label})
    else:
        word = "mezcla" if kind == "mix" else "pista"
        # "<word>-<slug>.<format>"
        label = "m" * (length - len(word) - 2 - len(fmt))
        out = runner.export(command, {"outputDir": str(job), "format": fmt, "label": label, "kind": kind,
                                      "stems": [{"path": stems["vocals"], "gain": 1}]})
    assert len(out.name.encode()) == length
    assert sorted(p.name for p in job.iterdir()) == sorted(["manifest.json", "stems", out.name])

    info = probe(ffprobe, out)
    streams = info["streams"]
    assert len(streams) == (5 if command == "export_ni_stems" else 1)
    assert {s["codec_name"] for s in streams} == {"aac" if command == "export_ni_stems" else
                                                  {"wav": "pcm_s24le", "flac": "flac", "mp3": "mp3"}[fmt]}
    assert abs(float(info["format"]["duration"]) - 1.0) < 0.1


# --- names past what a folder entry may hold ------------------------------------

# Each request exported twice: the second takes "-2" before the extension,
# and each name is cut by whole characters to 255 bytes at most.
PAST_THE_LIMIT = {
    # "mezcla-" + 244 + ".wav" is 255 bytes; the second keeps 242 for "-2".
    "a_255_byte_name_twice": ("export_mix", {"format": "wav", "label": "m" * 244},
                              ["mezcla-" + "m" * 244 + ".wav", "mezcla-" + "m" * 242 + "-2.wav"]),
    # "pista-" (6) and ".flac" (5) leave 244 of the 300.
    "a_label_of_300_bytes": ("export_mix", {"format": "flac", "kind": "stem", "label": "p" * 300},
                             ["pista-" + "p" * 244 + ".flac", "pista-" + "p" * 242 + "-2.flac"]),
    # The Studio's label for a song file named with 250 letters is those
    # letters; ".stem.mp4" (9) leaves 246.
    "a_song_of_250_letters_as_stem_mp4": ("export_ni_stems", {"label": "s" * 250},
                                          ["s" * 246 + ".stem.mp4", "s" * 244 + "-2.stem.mp4"]),
}


@pytest.mark.parametrize("case", sorted(PAST_THE_LIMIT))
def test_names_past_the_limit_are_cut_to_fit(runner, ffprobe, tmp_path, case):
    command, fields, names = PAST_THE_LIMIT[case]
    job = tmp_path / "jobs" / "job"
    stems = write_job(job, FOUR, seconds=1.0)
    request = {"outputDir": str(job), **fields}
    request["stems"] = stems if command == "export_ni_stems" else [{"path": stems["vocals"], "gain": 1}]
    written = [runner.export(command, request), runner.export(command, request)]
    assert [p.name for p in written] == names
    assert max(len(n.encode()) for n in names) == 255
    assert sorted(p.name for p in job.iterdir()) == sorted(["manifest.json", "stems", *names])
    for out in written:
        info = probe(ffprobe, out)
        assert len(info["streams"]) == (5 if command == "export_ni_stems" else 1)
        assert abs(float(info["format"]["duration"]) - 1.0) < 0.1


# --- leftovers of an export whose runner was killed ------------------------------

# The user's own files beside the export's, with their contents: an empty
# file of an export's name, a hidden file and a lock record of the export's
# own patterns that no record of an export names, and a hidden name of
# another pattern.
USERS_FILES = {
    "mezcla-7.wav": b"",
    ".trako-export-0123456789abcdef.part.mp3": b"mine",
    ".trako-export-fedcba9876543210.lock": b"",
    ".mezcla-larga.mp3.0123456789abcdef.part.mp3": b"mine",
}


@pytest.fixture
def long_job(ffmpeg, tmp_path):
    job = tmp_path / "jobs" / "job"
    yield job, write_long_job(ffmpeg, job)
    stop_ffmpeg_writing_into(job)


@pytest.mark.parametrize("then", ["export_mix", "open_job", "list_jobs"])
def test_after_a_sigkill_ffmpeg_ends_and_the_next_command_clears_the_leftovers(runner, ffprobe, long_job, then):
    job, stems = long_job
    for name, data in USERS_FILES.items():
        (job / name).write_bytes(data)

    def next_command():
        if then == "export_mix":
            # A short MP3 of the one-second stem with the crashed export's label.
            return runner.export("export_mix", {"outputDir": str(job), "format": "mp3", "label": "larga",
                                                "stems": [{"path": stems["other"], "gain": 1}]})
        if then == "open_job":
            assert "reply" in runner.call("open_job", {"dir": str(job)})
        else:
            assert len(runner.call("list_jobs", {"extraDirs": [str(job.parent)]})["reply"]) == 1
        return None

    exporting = runner.start("export_mix", long_mix_request(job, stems))
    left = wait_for_export_in(job, USERS_FILES)
    assert "mezcla-larga.mp3" in left and (job / "mezcla-larga.mp3").stat().st_size == 0
    # Another process looks while the export runs: its files stay.
    assert "reply" in runner.call("open_job", {"dir": str(job)})
    assert export_entries(job) == set(USERS_FILES) | left

    [ffmpeg_pid] = ffmpeg_writing_into(job)
    exporting.kill()  # SIGKILL: the runner cleans nothing up
    assert exporting.wait(timeout=30) == -9
    # The kernel ends FFmpeg with its runner instead of letting it write
    # the 20-minute mix for nothing.
    wait_for(lambda: has_ended(ffmpeg_pid), 5, "FFmpeg to end with its runner")
    assert export_entries(job) == set(USERS_FILES) | left

    written = next_command()
    expected = set(USERS_FILES) | ({"mezcla-larga.mp3"} if written else set())
    assert export_entries(job) == expected
    for name, data in USERS_FILES.items():
        assert (job / name).read_bytes() == data
    if written:
        assert probe(ffprobe, written)["streams"][0]["codec_name"] == "mp3"
