# SPDX-License-Identifier: MIT
"""The audio-separator stage runner's device policy and the output-name
helpers, in-process. The separators here are stand-ins: the policy is what is
tested; the real models run in test_separator_models.py."""
import gc
import weakref
from pathlib import Path

import pytest

RETRY_MESSAGE = "La placa de video fall\u00f3; sigo con el procesador (tarda m\u00e1s)"
NO_OUTPUTS = "the Apple GPU run produced no output files (usually out of memory)"


class FakeSeparator:
    def __init__(self, dev):
        self.dev = dev
        self.torch_device = f"picked-by-itself-for-{dev}"


class Stage:
    """build/run/produced callbacks that record what the runner does with them.
    `results` holds one entry per attempt: a list to return or an exception to raise."""

    def __init__(self, unmixer, monkeypatch, *results, produced=lambda files: bool(files)):
        self.results = list(results)
        self.built = []
        self.ran = []  # (backend id given to build, torch_device when run started)
        self.produced_calls = []
        self.log = []
        self._produced = produced
        self.alive = []
        monkeypatch.setattr(unmixer, "free_gpu_memory", self.free)

    def free(self):
        gc.collect()
        self.log.append(("free", [ref() is not None for ref in self.alive]))

    def build(self, dev):
        separator = FakeSeparator(dev)
        self.built.append(dev)
        self.alive.append(weakref.ref(separator))
        return separator

    def run(self, sep):
        self.ran.append((sep.dev, sep.torch_device))
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result

    def produced(self, files):
        self.produced_calls.append(list(files))
        return self._produced(files)

    def __call__(self, unmixer, device, pct=40):
        return unmixer.run_separator_stage(device, self.build, self.run, self.produced, pct=pct)


def notices(events):
    return [e for e in events if "notice" in e]


@pytest.mark.parametrize("device", ["cuda", "cpu"])
def test_one_attempt_off_the_apple_gpu_and_failures_propagate(unmixer, monkeypatch, events, job, device):
    error = RuntimeError("CUDA out of memory")
    stage = Stage(unmixer, monkeypatch, error)
    with pytest.raises(RuntimeError) as raised:
        stage(unmixer, device)
    assert raised.value is error
    assert stage.built == [device] and stage.log == [("free", [False])]  # released, then freed once
    assert events == [] and job["device_used"] is None


def test_an_empty_list_off_the_apple_gpu_is_returned_without_checking(unmixer, monkeypatch, events, job):
    stage = Stage(unmixer, monkeypatch, [])
    assert stage(unmixer, "cpu") == []
    assert stage.produced_calls == [] and events == []
    assert job["device_used"] is None


def test_a_failing_build_still_frees_gpu_memory(unmixer, monkeypatch, events, job):
    stage = Stage(unmixer, monkeypatch)

    def broken(dev):
        raise ValueError("no separator")

    with pytest.raises(ValueError):
        unmixer.run_separator_stage("cuda", broken, stage.run, stage.produced, pct=40)
    assert stage.log == [("free", [])]


@pytest.mark.parametrize("first, detail", [
    ([], NO_OUTPUTS),
    (["vocals.wav"], NO_OUTPUTS),  # incomplete: the stage's check says no
    (RuntimeError("MPS backend out of memory"), "RuntimeError: MPS backend out of memory"),
    (RuntimeError(""), "RuntimeError:"),  # the trailing blank is stripped
    (RuntimeError("x" * 500), ("RuntimeError: " + "x" * 500)[:300]),
])
def test_apple_gpu_failure_is_redone_once_pinned_to_the_cpu(unmixer, monkeypatch, events, job, first, detail):
    stage = Stage(unmixer, monkeypatch, first, ["vocals.wav", "instrumental.wav"],
                  produced=lambda files: len(files) == 2)
    assert stage(unmixer, "mps", pct=62) == ["vocals.wav", "instrumental.wav"]
    assert events == [{"stage": "separate", "pct": 62, "message": RETRY_MESSAGE, "notice": "device_fallback",
                       "device": "cpu", "detail": detail}]
    assert stage.built == ["mps", "cpu"]
    assert [ran[1] for ran in stage.ran] == ["picked-by-itself-for-mps", stage.ran[1][1]]
    assert str(stage.ran[1][1]) == "cpu" and type(stage.ran[1][1]).__name__ == "device"  # torch.device("cpu")
    # Each separator is gone before its free; the retry never shares the first one.
    assert stage.log == [("free", [False]), ("free", [False, False])]
    assert (job["device_used"], job["device_fallback"]) == ("cpu", True)
    # The retry's list is returned as it is: the check runs once, on the first attempt.
    assert len(stage.produced_calls) == (0 if isinstance(first, Exception) else 1)


@pytest.mark.parametrize("error", [FileNotFoundError("model.ckpt"), RuntimeError("Error opening input.wav")],
                         ids=["missing-file", "bad-input"])
def test_apple_gpu_errors_the_cpu_cannot_help_are_raised_unchanged(unmixer, monkeypatch, events, job, error):
    stage = Stage(unmixer, monkeypatch, error)
    with pytest.raises(type(error)) as raised:
        stage(unmixer, "mps")
    assert raised.value is error
    assert stage.built == ["mps"] and events == []
    assert (job["device_used"], job["device_fallback"]) == (None, False)


def test_interrupts_on_the_apple_gpu_are_not_retried(unmixer, monkeypatch, events, job):
    stage = Stage(unmixer, monkeypatch, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        stage(unmixer, "mps")
    assert stage.built == ["mps"] and events == []


@pytest.mark.parametrize("earlier_fallback, device_used", [(False, "mps"), (True, "cpu")])
def test_apple_gpu_success_records_mps_unless_a_stage_fell_back_before(
        unmixer, monkeypatch, events, job, earlier_fallback, device_used):
    job.update(device_used="cpu" if earlier_fallback else None, device_fallback=earlier_fallback)
    stage = Stage(unmixer, monkeypatch, ["a.wav"])
    assert stage(unmixer, "mps") == ["a.wav"]
    assert (job["device_used"], job["device_fallback"]) == (device_used, earlier_fallback)
    assert events == [] and stage.built == ["mps"]


def test_a_failing_cpu_retry_propagates_after_the_notice(unmixer, monkeypatch, events, job):
    stage = Stage(unmixer, monkeypatch, RuntimeError("MPS"), RuntimeError("cpu too"))
    with pytest.raises(RuntimeError, match="cpu too"):
        stage(unmixer, "mps")
    assert len(notices(events)) == 1
    assert (job["device_used"], job["device_fallback"]) == (None, False)


def test_pct_is_required_and_keyword_only(unmixer):
    with pytest.raises(TypeError):
        unmixer.run_separator_stage("cpu", FakeSeparator, lambda s: [], lambda f: True)
    with pytest.raises(TypeError):
        unmixer.run_separator_stage("cpu", FakeSeparator, lambda s: [], lambda f: True, 40)


# The output-name helpers.

@pytest.mark.parametrize("files, needle, found", [
    (["/x/y/Kick.wav"], "kick", "/x/y/Kick.wav"),
    (["/x/vocals/other.wav"], "vocals", None),  # only the file name is searched
    ([], "vocals", None),
    (["a_HH_b.wav", "hh.wav"], "Hh", "a_HH_b.wav"),  # the first match wins, in any letter case
    (["instrumental.wav", "vocals.wav"], "vocals", "vocals.wav"),
])
def test_find_output_matches_file_names_case_insensitively(unmixer, files, needle, found):
    result = unmixer._find_output(files, needle)
    assert result == (None if found is None else Path(found))


def test_pick_roformer_output_names_what_it_got(unmixer):
    assert unmixer._pick_roformer_output(["/r/Vocals.wav"], "vocals") == Path("/r/Vocals.wav")
    with pytest.raises(RuntimeError) as raised:
        unmixer._pick_roformer_output([], "vocals")
    assert str(raised.value) == "RoFormer did not produce a vocals stem. Got: []"
    with pytest.raises(RuntimeError) as raised:
        unmixer._pick_roformer_output(["a.wav", "b.wav"], "Instrumental")
    assert str(raised.value) == "RoFormer did not produce a Instrumental stem. Got: ['a.wav', 'b.wav']"


def test_resolve_output_paths_keeps_order_and_looks_in_the_output_folder(unmixer, tmp_path, monkeypatch):
    raw = tmp_path / "raw"
    raw.mkdir()
    (raw / "vocals.wav").write_bytes(b"new")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kept.wav").write_bytes(b"x")
    link = tmp_path / "link"
    link.symlink_to(raw)
    files = ["vocals.wav", str(elsewhere / "kept.wav"), "missing.wav", str(tmp_path / "gone" / "lost.wav")]
    # The folder as given, links kept: the scratch folder is reached through
    # its descriptor, which a resolved path would trade for the folder's name.
    assert unmixer._resolve_output_paths(files, link) == [
        str(link / "vocals.wav"),
        str(elsewhere / "kept.wav"),  # an existing absolute path stays
        str(link / "missing.wav"),  # even when it does not exist
        str(link / "lost.wav"),
    ]


def test_a_stale_file_in_the_current_folder_is_never_picked(unmixer, tmp_path, monkeypatch):
    # The worker's current folder holds an old vocals.wav; the stage's output
    # folder is where audio-separator wrote the new one.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "vocals.wav").write_bytes(b"stale")
    raw = tmp_path / "job" / "raw"
    assert unmixer._resolve_output_paths(["vocals.wav"], raw) == [str(raw / "vocals.wav")]


def test_output_names_must_be_text(unmixer, tmp_path):
    with pytest.raises(TypeError):
        unmixer._resolve_output_paths([3], tmp_path)
    with pytest.raises(TypeError):
        unmixer._find_output([None], "x")


# How the RoFormer and DrumSep stages drive the runner: the runner is replaced
# by a recorder, the separator class by one that records its keywords.

class RecordingSeparator:
    made = []

    def __init__(self, **kwargs):
        RecordingSeparator.made.append(kwargs)


@pytest.fixture
def stage_wiring(unmixer, monkeypatch, tmp_path):
    import audio_separator.separator

    RecordingSeparator.made = []
    monkeypatch.setattr(audio_separator.separator, "Separator", RecordingSeparator)
    monkeypatch.setattr(unmixer, "MODELS_DIR", tmp_path / "models")
    calls = {"returns": []}

    def runner(device, build, run, produced, *, pct):
        calls.update(device=device, build=build, run=run, produced=produced, pct=pct)
        return calls["returns"]

    monkeypatch.setattr(unmixer, "run_separator_stage", runner)
    return calls


MDXC_PARAMS = {"segment_size": 256, "batch_size": 1, "overlap": 8, "pitch_shift": 0,
               "override_model_segment_size": False}


@pytest.mark.parametrize("device, used, autocast", [
    ("cuda", "cuda", True), ("mps", "mps", True), ("directml", "cpu", False), ("cpu", "cpu", False)])
def test_roformer_stage_settings_per_device(unmixer, events, stage_wiring, tmp_path, device, used, autocast):
    import logging

    wav = tmp_path / "work" / "input.wav"
    raw = tmp_path / "work" / "_roformer_raw"
    raw.mkdir(parents=True)
    for name in ("vocals.wav", "instrumental.wav"):
        (raw / name).write_bytes(b"x")
    stage_wiring["returns"] = ["instrumental.wav", "vocals.wav"]
    parts = unmixer.separate_roformer(wav, tmp_path, device, "wav", wav)
    assert parts == {"vocals": raw / "vocals.wav", "instrumental": raw / "instrumental.wav"}
    assert (stage_wiring["device"], stage_wiring["pct"]) == (used, 40)
    assert (tmp_path / "models").is_dir()

    stage_wiring["build"](used)
    assert RecordingSeparator.made == [{
        "log_level": logging.ERROR, "model_file_dir": str(tmp_path / "models"), "output_dir": str(raw),
        "output_format": "WAV", "use_autocast": autocast, "mdxc_params": MDXC_PARAMS}]
    assert list(RecordingSeparator.made[0]["mdxc_params"]) == list(MDXC_PARAMS)
    assert stage_wiring["produced"]([str(raw / "vocals.wav"), "instrumental.wav"]) is True
    assert stage_wiring["produced"](["instrumental.wav"]) is False


@pytest.mark.parametrize("pct_range, load_pcts", [
    ((40, 55), [18]), ((41, 50), [41]), ((62, 72), [62]), ((30, 40), [18])])
@pytest.mark.parametrize("device", ["cpu", "directml"])
def test_roformer_stage_load_events_follow_its_range(unmixer, events, stage_wiring, tmp_path, pct_range,
                                                     load_pcts, device):
    raw = tmp_path / "raw"
    raw.mkdir()
    for name in ("vocals.wav", "instrumental.wav"):
        (raw / name).write_bytes(b"x")
    stage_wiring["returns"] = ["vocals.wav", "instrumental.wav"]
    unmixer.separate_roformer(tmp_path / "in.wav", tmp_path, device, "wav", tmp_path / "in.wav",
                              keep_raw_dir=raw, label="L", pct_range=pct_range)
    if device == "directml":
        load_pcts = [16 if load_pcts == [18] else load_pcts[0]] + load_pcts
    assert [(e["stage"], e["pct"]) for e in events] == [("load", pct) for pct in load_pcts]
    assert events[-1]["message"] == "Cargando L en cpu (cach\u00e9 local)"
    assert stage_wiring["pct"] == pct_range[0]


@pytest.mark.parametrize("returns, on_disk, message", [
    (["instrumental.wav"], ["instrumental.wav"],
     "RoFormer did not produce a vocals stem. Got: ['{raw}/instrumental.wav']"),
    (["vocals.wav"], ["vocals.wav"], "RoFormer did not produce a instrumental stem. Got: ['{raw}/vocals.wav']"),
    (["vocals.wav", "instrumental.wav"], ["vocals.wav"], "RoFormer output files missing on disk"),
])
def test_roformer_stage_checks_its_outputs(unmixer, events, stage_wiring, tmp_path, returns, on_disk, message):
    raw = tmp_path / "_roformer_raw"
    raw.mkdir()
    for name in on_disk:
        (raw / name).write_bytes(b"x")
    stage_wiring["returns"] = returns
    with pytest.raises(RuntimeError) as raised:
        unmixer.separate_roformer(tmp_path / "input.wav", tmp_path, "cuda", "wav", tmp_path / "input.wav")
    assert str(raised.value) == message.format(raw=raw)


def test_drumsep_stage_settings_and_completeness(unmixer, events, stage_wiring, tmp_path):
    import logging

    raw = tmp_path / "drumsep"
    stage_wiring["returns"] = ["kick.wav", "snare.wav"]
    assert unmixer.run_drumsep(tmp_path / "drums.wav", raw, "mps") == [str(raw / "kick.wav"), str(raw / "snare.wav")]
    assert (stage_wiring["device"], stage_wiring["pct"]) == ("mps", 76)
    assert raw.is_dir()
    assert events == [{"stage": "load", "pct": 72, "message": "Cargando DrumSep MDX23C en mps (cach\u00e9 local)",
                       "model": unmixer.DRUMSEP_CKPT, "device": "mps"}]
    stage_wiring["build"]("mps")
    assert RecordingSeparator.made == [{
        "log_level": logging.ERROR, "model_file_dir": str(tmp_path / "models"), "output_dir": str(raw),
        "output_format": "WAV", "use_autocast": True,
        "mdxc_params": dict(MDXC_PARAMS, process_all_stems=True)}]
    produced = stage_wiring["produced"]
    pieces = ["x_Kick_1.wav", "snare.wav", "TOMS.wav", "a-hh.wav", "ride.wav", "crash.wav"]
    assert produced(pieces) is True
    assert produced(pieces[:5]) is False
