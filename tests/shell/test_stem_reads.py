# SPDX-License-Identifier: MIT
# The Studio's player in the real window when a stem cannot be read, playing
# to an audio output of the test's own (a PipeWire null sink) with a spinner
# on every core: a playing stem whose file is replaced by bytes that are no
# sound is told within the disk watch's period while the others play on in
# step, through a seek too; a stem whose drive fails every read for 10 s
# (the flaky folder through FUSE, tests/pyhelpers/flaky_drive.py) is told
# while it fails, the button shows the wait rather than "Pausar", and every
# stem plays in step again within 5 s of the drive answering. What sounds
# is recorded from the sink and judged as test_stem_player.py judges it.
import json
import os
import time

from conftest import signed_in_home
from flaky_drive import FlakyDrive
from studio_clock import (IN_STEP, PAGE, PAUSAR_OVER_SILENCE, Recording, button, clock, heard, keep, open_in_studio,
                          out_of_step, placed_out_of_step, sample, seek, settled, spreads, studio_of, watch_button,
                          write_tone_job)
from waiting import wait_until

# The player asks every stem's file whether it changed this often (s).
WATCH = 2.0
# What the Studio may take beyond that to say it: the question's way there
# and back, and FFmpeg's look at the new bytes, on a machine whose every core
# is busy (4.6 s in all seen at a load of 100 on 8 cores); still short of the
# 8 s the old sound played on untold.
TOLD_SLACK = 3.0
# A Studio that stops for a stem's drive plays on this long at most after the drive answers (s).
PLAYS_ON_WITHIN = 5.0

STEMS = {"vocals": ("flac", 60), "drums": ("mp3", 60), "bass": ("wav", 60)}

# Whether every stem that has a reading sounds now, placed where the clock stands.
ALL_SOUND = PAGE + """
const p = playerOf();
if (!p || p.phase !== 'playing' || !p.context || p.context.state !== 'running' || !p.run || p.run.start === null) return false;
const now = p.context.currentTime - p.run.start;
return p.tracks.every((t) => t.feed && t.feed.placed.some((c) => c.from <= now && now < c.to));
"""


def alert_text(app) -> str:
    return app.run("return [...document.querySelectorAll('[role=\"alert\"]')].map((a) => a.textContent).join(' ');")


def heard_in_step(app, recording, made):
    """What sounded, kept with the run: every burst heard with the others it
    sounded with, in step. Gives the bursts."""
    signal = recording.stop()
    groups = spreads(signal, Recording.RATE, made)
    keep(app, "what sounded", {}, groups)
    out, paused = out_of_step(signal, Recording.RATE, groups, IN_STEP)
    assert not out, (len(out), len(groups), [heard(g) for g in out[:10]], len(paused))
    return groups


def test_a_playing_stem_replaced_by_other_bytes_is_told_within_the_watch_and_the_others_play_on_in_step(
        start_app, tmp_path, sink, busy):
    app, made = studio_of(start_app, tmp_path, sink, "Pista cambiada", STEMS)
    job = app.home / "engine-home" / "jobs" / "Pista cambiada-1700000000000"
    recording = Recording(sink, tmp_path / "replaced.wav")
    app.click("button", "^Reproducir$")
    settled(app, "play")
    before = sample(app, 2)
    assert before["playing"] and not before["errors"], before
    watch_button(app)

    # Other bytes put in the bass's place, as a program that writes the file anew does (a rename).
    bass = job / "stems" / "bass.wav"
    other = bass.with_name(".bass.tmp")
    other.write_text("Esto no es sonido: son los bytes de otro archivo.\n" * 20000)
    replaced = time.monotonic()
    os.replace(other, bass)
    said = "No se puede leer la pista Bajo"
    wait_until("the replaced stem told", lambda: said in alert_text(app), WATCH + TOLD_SLACK + 5, interval=0.05)
    told = time.monotonic() - replaced
    assert told < WATCH + TOLD_SLACK, (told, alert_text(app))
    # The others play on; nothing of the bass is placed from then on.
    after = sample(app, 3)
    keep(app, "after the replacement", after)
    assert after["playing"] and after["last"] > after["first"] + 2, after
    assert after["chunks"]["bass"] == 0 and after["covered"]["bass"] == 0, after
    assert all(after["chunks"][stem] > 0 for stem in ("vocals", "drums")), after
    assert not placed_out_of_step(after) and not after["gaps"]["vocals"] and not after["gaps"]["drums"], after

    # A seek: the button shows the wait, never "Pausar" over the silence, and
    # the others play on from there in step, the bass still told.
    watch_button(app)
    seek(app, 30)
    parts = settled(app, "seek")
    report = sample(app, 2)
    keep(app, "after a seek", report)
    shown = button(app)
    assert shown["waits"] > 0, shown["log"]
    assert shown["longest"] < PAUSAR_OVER_SILENCE * 1000, shown["log"]
    assert report["playing"] and report["first"] >= 30 and said in alert_text(app), (report, parts[-1])
    assert report["chunks"]["bass"] == 0 and not placed_out_of_step(report), report
    app.pause_studio()

    groups = heard_in_step(app, recording, made)
    assert len(groups) >= 4, groups


def test_a_stem_drive_failing_reads_for_10_s_is_told_the_button_waits_and_every_stem_plays_in_step_once_it_heals(
        start_app, tmp_path, sink, busy):
    home = signed_in_home(tmp_path / "home")
    jobs = home / "engine-home" / "jobs"
    # The jobs folder is the drive's: its files are written where the drive
    # mirrors them from, under the names the app sees them by.
    source = tmp_path / "drive"
    made = write_tone_job(source, "En la unidad", STEMS)
    manifest = source / "En la unidad-1700000000000" / "manifest.json"
    manifest.write_text(manifest.read_text().replace(json.dumps(str(source))[1:-1], json.dumps(str(jobs))[1:-1]))
    drive = FlakyDrive(jobs, source, tmp_path)
    try:
        app = start_app(home=home, wrap=drive.wrap(),
                        extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home"), **sink.window_env})
        open_in_studio(app, "En la unidad", 60)
        recording = Recording(sink, tmp_path / "failing.wav")
        app.click("button", "^Reproducir$")
        settled(app, "play")
        before = sample(app, 2)
        assert before["playing"] and not before["errors"], before
        watch_button(app)

        drive.fail_reads(10)
        began = time.monotonic()
        healed = began + 10
        said = "no responde o falla al leer"
        wait_until("the failing drive told", lambda: said in alert_text(app), 10, interval=0.05,
                   detail=lambda: json.dumps(clock(app)))
        assert time.monotonic() < healed, "told only once the drive answered again"
        assert drive.failed_reads(), "the drive never failed a read"
        # While it fails, once the sound read ahead has played: the time
        # stands, nothing sounds, the button shows the wait.
        waiting = wait_until("the Studio waiting for the drive", lambda: (c := clock(app))["waiting"] and c, 8,
                             interval=0.05, detail=lambda: json.dumps(clock(app)))
        assert time.monotonic() < healed - 1 and not waiting["playing"], waiting
        time.sleep(1)
        assert clock(app)["t"] == waiting["t"], (clock(app), waiting)
        assert app.find("button", "^Cargando$"), app.find("button", "^(Pausar|Reproducir)$")
        time.sleep(max(0.0, healed - time.monotonic()))

        wait_until("every stem playing in step again", lambda: app.run(ALL_SOUND), 30, interval=0.05,
                   detail=lambda: json.dumps(clock(app)))
        took = time.monotonic() - healed
        report = sample(app, 3)
        keep(app, "after the drive answered", report)
        shown = button(app)
        assert took <= PLAYS_ON_WITHIN, (took, shown["log"])
        assert shown["waits"] > 0, shown["log"]
        assert shown["longest"] < PAUSAR_OVER_SILENCE * 1000, shown["log"]
        assert report["playing"] and report["last"] > report["first"] + 2 and not report["errors"], (
            report, shown["log"], drive.failed_reads())
        assert all(n > 0 for n in report["chunks"].values()) and not any(report["gaps"].values()), report
        assert not placed_out_of_step(report), report
        assert said not in alert_text(app)
        app.pause_studio()

        groups = heard_in_step(app, recording, made)
        assert {stem for _, g, _ in groups for stem in g} == set(made), groups[:10]
    finally:
        drive.stop()
