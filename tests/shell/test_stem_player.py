# SPDX-License-Identifier: MIT
# The Studio's player in the real window, playing to an audio output of the
# test's own (a PipeWire null sink) with a spinner on every core beside it.
# What sounds is recorded from the sink: every stem's bursts at one song
# time must sound within 20 ms of each other. In the page, a sampler checks
# every chunk the player placed by its own sound. Eight stems of mixed
# formats played for a minute; stems of unequal length through seeks past
# their ends and back, the longest muted, a play after the end and one
# after switching screens, each seek showing the wait for the stems' sound
# rather than "Pausar"; nothing is told changed on disk that did not change.
import json

from studio_clock import (EIGHT_FORMATS, IN_STEP, PAUSAR_OVER_SILENCE, SETTLE, Recording, button, clock,
                          every_stem_in_the_mix, heard, keep, open_in_studio, out_of_step, placed_out_of_step, sample,
                          seek, settled, spreads, studio_of, watch_button)
from waiting import wait_until

EIGHT = {stem: (fmt, 64) for stem, fmt in EIGHT_FORMATS.items()}


def test_eight_stems_of_mixed_formats_sound_within_20_ms_of_each_other_for_a_minute(start_app, tmp_path, sink, busy):
    app, made = studio_of(start_app, tmp_path, sink, "Ocho pistas", EIGHT)
    every_stem_in_the_mix(app, len(EIGHT))
    recording = Recording(sink, tmp_path / "eight.wav")
    app.click("button", "^Reproducir$")
    # The minute is timed from the first sound: eight decodes start slowly
    # beside a spinner on every core.
    wait_until("the eight stems playing", lambda: (c := clock(app))["playing"] and c["t"] > 0, 30,
               detail=lambda: clock(app))
    settling = sample(app, SETTLE)
    report = sample(app, 60)
    app.pause_studio()
    signal = recording.stop()
    groups = spreads(signal, Recording.RATE, made)
    keep(app, "eight stems", report, groups)
    # What sounded: two bursts a second, each of all eight stems, within 20 ms.
    # (A pause of the whole output inside a burst, a starved sound server's,
    # moves no stem from another: paused_in_burst.)
    out, paused = out_of_step(signal, Recording.RATE, groups, IN_STEP)
    # With the page's own account of the minute: stems that ran out of placed
    # sound, and chunks placed off their sound's place.
    assert not out, (len(out), len(groups), [heard(g) for g in out[:10]], report["gaps"],
                     placed_out_of_step(report), report["trace"], report["late"], len(paused))
    # The clock ran the minute through: a stalled stem was waited for, briefly.
    facts = (report["errors"], report["last"] - report["first"], report["gaps"], report["trace"])
    assert not report["errors"] and not report["alerts"], facts
    assert 55 <= report["last"] - report["first"] <= 60.5, facts
    # Enough of them heard to judge by, nearly every one all eight stems at
    # once: the recorder, starved like everything else on a busy machine,
    # starts late and loses stretches (61 of the minute's 120 heard beside a
    # second run of the whole suite at a load of 50).
    whole = [g for g in groups if len(g[1]) == len(made)]
    assert len(groups) >= 30 and len(whole) >= 0.9 * len(groups), (
        len(whole), len(groups), len(signal) / Recording.RATE, groups[:5])
    # Every chunk placed where its own sound belongs.
    assert not placed_out_of_step(settling) and not placed_out_of_step(report), facts
    assert all(n > 50 for n in report["chunks"].values()), report["chunks"]


# A song of 36 s: vocals end at 24 s, drums at 12 s, the bass is the longest.
UNEVEN = {"vocals": ("flac", 24), "drums": ("mp3", 12), "bass": ("wav", 36)}


def test_stems_of_unequal_length_sound_in_step_through_seeks_past_their_ends_mutes_and_a_play_after_the_end(
        start_app, tmp_path, sink, busy):
    app, made = studio_of(start_app, tmp_path, sink, "Pistas desiguales", UNEVEN)
    recording = Recording(sink, tmp_path / "uneven.wav")
    actions = [
        ("play from the start", lambda: app.click("button", "^Reproducir$")),
        ("seek past the short stems' ends", lambda: seek(app, 27)),
        ("seek back within them", lambda: seek(app, 5)),
        ("seek past the drums' end", lambda: seek(app, 14)),
        ("mute the longest", lambda: app.click("button", "^Silenciar Bajo$")),
        ("seek past the short stems with the longest muted", lambda: seek(app, 27)),
        ("seek into the short stems, the longest muted", lambda: seek(app, 10)),
        # Played to the end: the song ends at the longest stem, muted or
        # not, and the button says so; a play then starts over.
        ("play to the end", lambda: seek(app, 34.5)),
        ("play after the end", lambda: app.click("button", "^Reproducir$")),
        # Away to the History while it plays, back into the Studio, and play.
        ("play again after switching screens",
         lambda: (open_in_studio(app, "Pistas desiguales", 36), app.click("button", "^Reproducir$"))),
    ]
    reports = []
    for what, act in actions:
        watch_button(app)
        act()
        if what == "play to the end":
            wait_until("the song's end", lambda: app.find("button", "^Reproducir$"), 10,
                       detail=lambda: json.dumps(clock(app)))
            reports.append((what, clock(app), None, None))
            continue
        reports.append((what, settled(app, what), sample(app, 1.5), button(app)))
    app.pause_studio()

    # What sounded, through every action: each burst of every stem heard
    # with it within 20 ms. (A seek's new sound starts a quarter of a second
    # before its first burst, so no burst of one run is taken for another's.)
    signal = recording.stop()
    groups = spreads(signal, Recording.RATE, made)
    keep(app, "what sounded", {}, groups)
    out, paused = out_of_step(signal, Recording.RATE, groups, IN_STEP)
    assert not out, (len(out), len(groups), [heard(g) for g in out[:10]], len(paused),
                     [(what, report["late"]) for what, _, report, _ in reports if report])
    assert {stem for _, g, _ in groups for stem in g} == set(made), groups[:10]
    assert len(groups) >= 8, groups

    for what, settling, report, shown in reports:
        if report is None:
            # The song ends at the longest stem, muted or not, and the button says so.
            end = settling
            assert abs(end["t"] - 36) < 0.1 and not end["playing"] and end["error"] is None, end
            continue
        keep(app, what, report)
        assert not report["errors"] and not report["alerts"] and report["playing"], (what, report)
        assert report["last"] > report["first"], (what, report)
        # A play after the end starts over: read where its stems first sound
        # (the sampling after that may begin seconds later on a busy machine).
        assert what != "play after the end" or settling[-1]["first"] < 2, (settling[-1], report)
        if what.startswith("play"):
            # A press says "Pausar" once the stems sound, not over the wait for them.
            stood = max(max(part["stood"] for part in settling), report["stood"])
            assert stood < 1, (what, [part["stood"] for part in settling], report["stood"])
        if what.startswith("seek"):
            # A seek while they play shows the wait until they sound from
            # there, never "Pausar" over it.
            assert shown["waits"] > 0 and shown["longest"] < PAUSAR_OVER_SILENCE * 1000, (what, shown["log"])
        # Every stem that has sound where the song stands is placed, by its
        # own sound where it belongs; a stem past its end has nothing placed.
        off = [placed_out_of_step(part) for part in [*settling, report]]
        assert not any(off), (what, off, report)
        placed = {stem for stem, n in report["covered"].items() if n}
        sounding = {stem for stem, (_, length) in made.items() if report["first"] < length}
        assert placed == sounding, (what, report["first"], report["last"], report["covered"])
