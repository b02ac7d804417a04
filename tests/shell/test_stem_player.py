# SPDX-License-Identifier: MIT
# The Studio's player in the real window, playing to an audio output of the
# test's own (a PipeWire null sink) with a spinner on every core beside it:
# every stem's media element read against the player's clock, in the page,
# every few milliseconds. Eight stems of mixed formats played for a minute
# stay within 20 ms of it; stems of unequal length stay in step through
# seeks past their ends and back, the longest muted, and a play after the
# end; nothing is told changed on disk that did not change.
import json

import pytest

from busy_cores import BusyCores
from conftest import signed_in_home
from studio_clock import EIGHT_FORMATS, asset_urls, clock, open_in_studio, sample, write_tone_job
from waiting import wait_until

SLIDER = 'input[aria-label="Posición de reproducción"]'
IN_STEP = 0.02
# An action's stems are in step within this long of it.
SETTLE = 0.5

SET_VALUE = """
const setValue = (el, v) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, String(v));
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
"""


@pytest.fixture
def sink(tmp_path):
    from audio_sink import AudioSink
    try:
        s = AudioSink(tmp_path / "sink")
    except RuntimeError as e:
        pytest.skip(f"no audio sink of the test's own: {e}")
    yield s
    s.stop()


@pytest.fixture
def busy():
    cores = BusyCores()
    yield cores
    cores.stop()


def studio_of(start_app, tmp_path, sink, name, stems):
    home = signed_in_home(tmp_path / "home")
    lengths = write_tone_job(home / "engine-home" / "jobs", name, stems)
    app = start_app(home=home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home"), **sink.window_env})
    open_in_studio(app, name, max(lengths.values()))
    return app, asset_urls(app, lengths)


def out_of_step(report):
    """The stems that strayed past 20 ms of the clock, with how far; and the
    stems heard past their end."""
    assert not report["missing"], report
    strayed = {url.rsplit("%2F", 1)[-1]: round(report["worst"][url], 4)
               for url in report["worst"] if report["worst"][url] > IN_STEP}
    sounding = {url.rsplit("%2F", 1)[-1]: n for url, n in report["sounding"].items() if n}
    return strayed, sounding


def settled(app, urls, seconds):
    """The Studio's stems over `seconds` after the SETTLE that an action has;
    each report is kept beside the test's home (reports.jsonl)."""
    sample(app, urls, SETTLE)
    report = sample(app, urls, seconds)
    with open(app.home.parent / "reports.jsonl", "a") as log:
        log.write(json.dumps(report) + "\n")
    return report


EIGHT = {stem: (fmt, 64) for stem, fmt in EIGHT_FORMATS.items()}


def test_eight_stems_of_mixed_formats_play_a_minute_within_20_ms_of_the_players_clock(start_app, tmp_path, sink,
                                                                                        busy):
    app, urls = studio_of(start_app, tmp_path, sink, "Ocho pistas", EIGHT)
    app.click("button", "^Reproducir$")
    report = settled(app, urls, 60)
    strayed, _ = out_of_step(report)
    facts = (strayed, report["last"] - report["first"], report["error"], json.dumps(report))
    assert report["error"] is None and report["playing"], facts
    # The clock ran the minute through (a stalled stem is waited for or put
    # back, never followed: the clock neither stops for long nor jumps).
    assert 58 <= report["last"] - report["first"] <= 62, facts
    assert all(n > 1000 for n in report["heard"].values()), facts
    assert not strayed, facts
    app.pause_studio()


# A song of 36 s: vocals end at 24 s, drums at 12 s, the bass is the longest.
UNEVEN = {"vocals": ("flac", 24), "drums": ("mp3", 12), "bass": ("wav", 36)}


def seek(app, seconds):
    app.run(SET_VALUE + f"setValue(document.querySelector({json.dumps(SLIDER)}), {seconds}); return true;")


def test_stems_of_unequal_length_stay_in_step_through_seeks_past_their_ends_mutes_and_a_play_after_the_end(
        start_app, tmp_path, sink, busy):
    app, urls = studio_of(start_app, tmp_path, sink, "Pistas desiguales", UNEVEN)
    actions = [
        ("play from the start", lambda: app.click("button", "^Reproducir$")),
        ("seek past the short stems' ends", lambda: seek(app, 27)),
        ("seek back within them", lambda: seek(app, 5)),
        ("seek past the drums' end", lambda: seek(app, 14)),
        ("mute the longest", lambda: app.click("button", "^Silenciar Bajo$")),
        ("seek past the short stems with the longest muted", lambda: seek(app, 27)),
        ("seek into the short stems, the longest muted", lambda: seek(app, 10)),
    ]
    for what, act in actions:
        act()
        report = settled(app, urls, 1.5)
        strayed, sounding = out_of_step(report)
        assert report["error"] is None and report["playing"], (what, report)
        assert report["last"] > report["first"], (what, report)
        assert not strayed and not sounding, (what, strayed, sounding, json.dumps(report))
        assert not report["alerts"], (what, report["alerts"])

    # Played to the end: the song ends at the longest stem, muted or not,
    # and the button says so; a play then starts over in step.
    seek(app, 34.5)
    wait_until("the song's end", lambda: app.find("button", "^Reproducir$"), 10,
               detail=lambda: json.dumps(clock(app)))
    end = clock(app)
    assert abs(end["t"] - 36) < 0.1 and not end["playing"] and end["error"] is None, end
    app.click("button", "^Reproducir$")
    report = settled(app, urls, 1.5)
    strayed, sounding = out_of_step(report)
    assert report["playing"] and report["first"] < 2, report
    assert not strayed and not sounding and not report["alerts"], (strayed, sounding, report)
    app.pause_studio()
