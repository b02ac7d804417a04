# SPDX-License-Identifier: MIT
"""The Studio's stems in the real window, in two ways. In the page, a
sampler reads the Studio's player (found through React's fiber, so the
shipped page carries no hook) every few milliseconds: its clock, and every
chunk of each stem it has placed on the audio graph's timeline, checked by
the chunk's own sound against where it was placed. On the audio output of
the test's own (audio_sink.py), a recording of what really sounded.

The tone stems carry what both need: stem k is silent but for bursts of
30 ms of its own pitch (PITCH + k * STEP Hz) every half second, at the song
times 0.25, 0.75, 1.25 s..., the same in every stem. So every stem's burst
at one song time must sound at one moment, and a chunk's first burst tells
where in the song its sound lies."""
import json
import subprocess
import time
import wave
from pathlib import Path

import numpy as np

PITCH = 600
STEP = 500
BURST = 0.03
PERIOD = 0.5
FIRST = 0.25
LEVEL = 0.1

# The player the Studio's playhead shows (React keeps a component's props
# on its element's fiber), then `sample(seconds)`. chunkOffset: where a
# chunk's sound lies in the song by its first burst (one cut at the chunk's
# start is skipped), less the nearest burst time of the stems; null without
# a burst. Each chunk is checked once, in the first report that sees it.
# covered: looks at which a stem had sound placed for the moment; a gap:
# one at which a stem with sound ahead had none. stood: the longest the
# button read "Pausar" while the time stood still (s). late: the most of a
# stem's sound that came after its time and never played (s). The page runs the
# text as one line: no comments in it.
PAGE = """
const playerOf = () => {
  const node = document.querySelector('[data-testid="current-time"]');
  if (!node) return null;
  const key = Object.keys(node).find((k) => k.startsWith('__reactFiber$'));
  for (let f = node[key]; f; f = f.return) if (f.memoizedProps && f.memoizedProps.player) return f.memoizedProps.player;
  return null;
};
const chunkOffset = (run, placed) => {
  const data = placed.node.buffer.getChannelData(0);
  const rate = placed.node.buffer.sampleRate;
  for (let i = 0; i < data.length; i += 1) {
    if (Math.abs(data[i]) < %(level)s / 2) continue;
    if (i === 0) { while (i < data.length && Math.abs(data[i]) > 0.001) i += 1; continue; }
    const at = run.from + placed.from + i / rate;
    const nearest = Math.round((at - %(first)s) / %(period)s) * %(period)s + %(first)s;
    return at - nearest;
  }
  return null;
};
const sample = async (seconds) => {
  const player = playerOf();
  const seen = (globalThis.__seenChunks ??= new WeakSet());
  const worst = {}; const chunks = {}; const gaps = {}; const covered = {}; const late = {};
  for (const t of player.tracks) { worst[t.id] = 0; chunks[t.id] = 0; gaps[t.id] = 0; covered[t.id] = 0; late[t.id] = 0; }
  const started = performance.now();
  const first = player.getCurrentTime();
  let samples = 0; let running = 0; let errors = []; const trace = [];
  let stood = 0; let stoodSince = null; let lastTime = -1;
  while (performance.now() - started < seconds * 1000) {
    const state = player.getState();
    const time = player.getCurrentTime();
    const button = document.querySelector('button.play-button');
    if (button && button.getAttribute('aria-label') === 'Pausar' && time === lastTime) {
      stoodSince ??= performance.now();
      stood = Math.max(stood, (performance.now() - stoodSince) / 1000);
    } else {
      stoodSince = null;
    }
    lastTime = time;
    if (state.error && !errors.includes(state.error)) errors.push(state.error);
    const run = player.run; const context = player.context;
    if (run && run.start !== null && player.phase === 'playing' && context.state === 'running') {
      running += 1;
      const now = context.currentTime - run.start;
      for (const t of player.tracks) {
        const feed = t.feed;
        if (!feed) continue;
        for (const placed of feed.placed) {
          if (seen.has(placed)) continue;
          seen.add(placed);
          chunks[t.id] += 1;
          late[t.id] = Math.max(late[t.id], +placed.late.toFixed(4));
          const off = chunkOffset(run, placed);
          if (off !== null) {
            worst[t.id] = Math.max(worst[t.id], Math.abs(off));
            if (Math.abs(off) > 0.002 && trace.length < 20) trace.push([t.id, run.from + placed.from, +off.toFixed(4)]);
          }
        }
        const placedNow = feed.placed.some((p) => p.from <= now && now < p.to);
        if (placedNow) covered[t.id] += 1;
        else if (!feed.ended && now > 0.05) gaps[t.id] += 1;
      }
    }
    samples += 1;
    await new Promise((r) => setTimeout(r, 7));
  }
  const text = document.body.innerText;
  const alerts = text.includes('cambió en el disco') ? [text.slice(text.indexOf('La pista'), text.indexOf('La pista') + 120)] : [];
  return { samples, running, first, last: player.getCurrentTime(), playing: player.getState().playing,
           errors, worst, chunks, covered, gaps, alerts, trace, stood, late };
};
""" % {"level": LEVEL, "first": FIRST, "period": PERIOD}


def sample(app, seconds: float) -> dict:
    """The sampler's report over `seconds` of the Studio as it is."""
    return app.run(PAGE + f"return await sample({seconds});")


def clock(app) -> dict:
    return app.run(PAGE + "const p = playerOf(); return { t: p.getCurrentTime(), ...p.getState() };")


def tone_stem(path: Path, k: int, seconds: float):
    """Stem k: bursts of its pitch at every burst time, silence between;
    one period written, then looped to the length (quick for long stems)."""
    pitch = PITCH + STEP * k
    burst = f"{LEVEL}*sin(2*PI*{pitch}*t)*lt(mod(t+{PERIOD - FIRST},{PERIOD}),{BURST})"
    period = path.with_name(f".period-{path.stem}.wav")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs='{burst}|{burst}':s=44100:d={PERIOD}", str(period)], check=True, timeout=60)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-stream_loop", "-1", "-i", str(period),
                    "-t", str(seconds), str(path)], check=True, timeout=600)
    period.unlink()


def write_tone_job(jobs: Path, name: str, stems: dict, profile="kit_dj") -> dict:
    """A finished job of tone stems, as the worker leaves it: name ->
    (format, seconds); returns each stem's name -> (its pitch's index, seconds)."""
    job = jobs / f"{name}-1700000000000"
    (job / "stems").mkdir(parents=True)
    made = {}
    for k, (stem, (fmt, seconds)) in enumerate(stems.items()):
        tone_stem(job / "stems" / f"{stem}.{fmt}", k, seconds)
        made[stem] = (k, seconds)
    (job / "manifest.json").write_text(json.dumps({
        "input": str(jobs / f"{name}.flac"), "profile": profile, "format": "flac",
        "stems": {stem: str(job / "stems" / f"{stem}.{fmt}") for stem, (fmt, _) in stems.items()}}))
    return made


def open_in_studio(app, name: str, longest: float):
    """Opens the job from the History in the Studio and waits for the song's length."""
    app.click("button", "^Historial$")
    app.click(".history-item [role=button]", f"^Abrir «{name}» en el estudio$", timeout=60)
    from waiting import wait_until
    wait_until("the Studio with the song's length", lambda: app.run(
        "const s = document.querySelector('input[aria-label=\"Posición de reproducción\"]');"
        f" return !!s && Number(s.max) >= {longest - 0.5};"), 60)


def every_stem_in_the_mix(app, count: int):
    """The kit's lead and backing start muted (its vocals hold both): unmutes
    them, so that every one of `count` stems sounds."""
    from waiting import wait_until
    for label in ("Voz principal", "Coros / adlibs"):
        app.click("button", f"^Silenciar {label}$")
    wait_until("every stem in the mix", lambda: app.run(
        "return [...document.querySelectorAll('button.switch.mute')].map((b) => b.getAttribute('aria-pressed'));")
        == ["false"] * count, 10)


class Recording:
    """What the sink plays, recorded from its monitor (mono, 16 bits) until
    stop(). On a busy machine the recorder may lose some of it: its time is
    no measure of the page's, but what it holds of one moment holds every
    stem as it sounded then."""

    RATE = 44100

    def __init__(self, sink, path: Path):
        self.path = path
        self.process = subprocess.Popen(
            ["pw-record", "--target", "test-sink", "-P", "{ stream.capture.sink = true }", "--rate", str(self.RATE),
             "--channels", "1", "--format", "s16", str(path)],
            env=sink.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self) -> np.ndarray:
        self.process.terminate()
        self.process.wait(timeout=10)
        with wave.open(str(self.path)) as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768


def onsets(signal: np.ndarray, rate: int, k: int) -> np.ndarray:
    """The times (s) at which stem k's bursts begin in a recording: its
    pitch's level (demodulated, averaged over 10 ms centred on each moment)
    rising through half its burst level, which it does as a burst begins.
    10 ms is a whole number of periods of every other stem's difference in
    pitch (multiples of 500 Hz), so their bursts add nothing to the level,
    their starts and ends a seventh of it at most; over 2 ms (not a whole
    number of samples) they added half, enough to take another stem's burst
    for this one's."""
    t = np.arange(len(signal)) / rate
    pitch = PITCH + STEP * k
    mixed = signal * np.exp(-2j * np.pi * pitch * t)
    width = rate // 100
    level = np.abs(np.convolve(mixed, np.ones(width) / width, mode="same"))
    # Half the level of its bursts (LEVEL / 2 as written); none for a stem
    # never heard.
    peak = level.max(initial=0)
    if peak < LEVEL / 8:
        return np.array([])
    above = level >= peak / 2
    rising = np.flatnonzero(above[1:] & ~above[:-1]) + 1
    out, last = [], -1.0
    for i in rising:
        if t[i] - last > PERIOD / 2:
            out.append(t[i])
            last = t[i]
    return np.array(out)


def spreads(signal: np.ndarray, rate: int, stems: dict):
    """The bursts heard together: for each burst of any stem, the stems heard
    with it within a third of a period, and how far apart they sounded (s).
    Returns [(time, {stem: onset}, spread)] in the recording's order."""
    heard = {stem: onsets(signal, rate, k) for stem, (k, _) in stems.items()}
    groups = []
    taken = {stem: set() for stem in stems}
    for stem, times in heard.items():
        for i, at in enumerate(times):
            if i in taken[stem]:
                continue
            group = {}
            for other, others in heard.items():
                near = [j for j in np.flatnonzero(np.abs(others - at) < PERIOD / 3) if j not in taken[other]]
                if near:
                    j = min(near, key=lambda j: abs(others[j] - at))
                    taken[other].add(j)
                    group[other] = float(others[j])
            groups.append((at, group, max(group.values()) - min(group.values())))
    groups.sort(key=lambda g: g[0])
    return groups


# A recording this quiet (s16 steps) is the output saying nothing at all.
SILENT = 2 / 32768


def paused_in_burst(signal: np.ndarray, rate: int, group: dict) -> bool:
    """Whether the whole output fell silent for a millisecond or more in the
    first half of a group's bursts: the sound server starved of sound, or the
    player's graph suspended, on a busy machine. The stems sound on as one,
    after the pause, but each onset is read where its stem's level crosses
    half, and those crossings differ by a hair: one that falls before the
    pause and one after it are a pause apart, though nothing was out of
    step. A stem really late leaves no such silence there: the others'
    bursts sound through the first half."""
    first = min(group.values())
    start, end = int(first * rate), int((first + BURST / 2) * rate)
    quiet = np.abs(signal[max(0, start):max(0, end)]) <= SILENT
    longest = run = 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    return longest >= rate // 1000


def out_of_step(signal: np.ndarray, rate: int, groups: list, limit: float):
    """The groups heard more than `limit` apart, and of those the ones a pause
    of the whole output explains (paused_in_burst): (out, paused)."""
    apart = [g for g in groups if g[2] > limit]
    paused = [g for g in apart if paused_in_burst(signal, rate, g[1])]
    return [g for g in apart if g not in paused], paused


# Eight stems of mixed formats, as the DJ kit separates them.
EIGHT_FORMATS = {"vocals": "flac", "lead": "mp3", "backing": "wav", "bass": "flac", "kick": "mp3", "snare": "wav",
                 "drums_rest": "flac", "other": "mp3"}


# --- the Studio as the sound tests drive it --------------------------------------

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


def studio_of(start_app, tmp_path, sink, name, stems):
    """The app on a home of the test's own with a finished job of tone
    stems (name -> (format, seconds)), its Studio open on it, playing to
    `sink`; the app and what write_tone_job made."""
    from window_app import signed_in_home
    home = signed_in_home(tmp_path / "home")
    made = write_tone_job(home / "engine-home" / "jobs", name, stems)
    app = start_app(home=home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home"), **sink.window_env})
    open_in_studio(app, name, max(seconds for _, seconds in made.values()))
    return app, made


def keep(app, what, report, groups=()):
    """Keeps a report and what was heard beside the test's home (reports.jsonl)."""
    with open(app.home.parent / "reports.jsonl", "a") as log:
        log.write(json.dumps({"what": what, "report": report,
                              "heard": [[round(at, 4), round(spread, 4), sorted(g)] for at, g, spread in groups]}) + "\n")


def heard(group):
    """A group as the failure shows it: its time, each stem's onset from it, its spread."""
    at, onsets, spread = group
    return round(at, 3), {stem: round(onset - at, 4) for stem, onset in onsets.items()}, round(spread, 4)


def placed_out_of_step(report):
    """The stems a chunk of which was placed more than 2 ms from its sound's place in the song."""
    return {stem: round(off, 4) for stem, off in report["worst"].items() if off > 0.002}


def settled(app, what):
    """The samples of an action's first moments, SETTLE each, until its stems
    play: beside a spinner on every core their first sound may take a few
    seconds to decode (30 at most)."""
    parts = [sample(app, SETTLE)]
    deadline = time.monotonic() + 30
    while not parts[-1]["running"]:
        assert time.monotonic() < deadline, (what, "never played", parts[-1], clock(app))
        parts.append(sample(app, SETTLE))
    return parts


def seek(app, seconds):
    app.run(SET_VALUE + f"setValue(document.querySelector({json.dumps(SLIDER)}), {seconds}); return true;")


# "Pausar" over silence longer than this (s) is the button saying what is not.
PAUSAR_OVER_SILENCE = 0.5

# Watches the play button from now on, on every change of the page and every
# 10 ms (set up once, its account started over at each call): the longest
# it read "Pausar" while nothing sounded (ms), how often it showed the wait
# ("Cargando"), and each change of its name or of the player's phase.
WATCH_BUTTON = PAGE + """
if (!globalThis.__button) {
  const w = (globalThis.__button = {});
  const look = () => {
    const p = playerOf();
    if (!p) return;
    const label = document.querySelector('button.play-button')?.getAttribute('aria-label') ?? null;
    const sounds = p.phase === 'playing' && !!p.context && p.context.state === 'running';
    const now = performance.now();
    if (label === 'Pausar' && !sounds) { w.since ??= now; w.longest = Math.max(w.longest, now - w.since); } else { w.since = null; }
    if (label === 'Cargando') w.waits += 1;
    const last = w.log[w.log.length - 1];
    if (!last || last[1] !== label || last[2] !== p.phase) w.log.push([Math.round(now), label, p.phase, +p.getCurrentTime().toFixed(3)]);
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-label'] });
  setInterval(look, 10);
}
Object.assign(globalThis.__button, { longest: 0, since: null, waits: 0, log: [] });
return true;
"""


def watch_button(app):
    """Starts the play button's account over (WATCH_BUTTON)."""
    app.run(WATCH_BUTTON)


def button(app) -> dict:
    """The play button's account since watch_button."""
    return app.run("return globalThis.__button;")
