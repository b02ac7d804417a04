# SPDX-License-Identifier: MIT
"""The Studio's stems against its player's clock, read in the real window's
page: every media element the page plays is noted, the player is the one the Studio's playhead shows, and a sampler
in the page reads, every few milliseconds and in one step, the player's
clock and every stem's element."""
import json
import subprocess
from pathlib import Path

# Run once, before the Studio plays: every media element the page plays
# from now on.
NOTE_ELEMENTS = """
if (!globalThis.__noted) {
  const noted = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) { if (!noted.includes(this)) noted.push(this); return play.apply(this, args); };
  globalThis.__noted = noted;
}
return true;"""

# The player the Studio's playhead shows (React keeps a component's props
# on its element's fiber), then `sample(stems, seconds)`: stems maps each
# stem's asset address to its length in seconds.
PAGE = """
const playerOf = () => {
  const node = document.querySelector('[data-testid="current-time"]');
  if (!node) return null;
  const key = Object.keys(node).find((k) => k.startsWith('__reactFiber$'));
  for (let f = node[key]; f; f = f.return) if (f.memoizedProps && f.memoizedProps.player) return f.memoizedProps.player;
  return null;
};
const sample = async (stems, seconds) => {
  const player = playerOf();
  const byUrl = new Map(globalThis.__noted.map((e) => [e.src, e]));
  const watched = Object.entries(stems).map(([url, length]) => ({ url, length, element: byUrl.get(url) }));
  const worst = {}; const over = {}; const heard = {}; const sounding = {};
  for (const w of watched) { worst[w.url] = 0; over[w.url] = 0; heard[w.url] = 0; sounding[w.url] = 0; }
  const started = performance.now();
  const first = player.getCurrentTime();
  let samples = 0; let errors = null; let alerts = []; const trace = [];
  while (performance.now() - started < seconds * 1000) {
    const clock = player.getCurrentTime();
    const state = player.getState();
    if (state.error) errors = state.error;
    for (const w of watched) {
      const e = w.element;
      if (!e) continue;
      const audible = !e.paused && !e.ended && e.volume > 0;
      if (clock < w.length - 0.1 && state.playing) {
        const off = Math.abs(e.currentTime - clock);
        worst[w.url] = Math.max(worst[w.url], off);
        if (off > 0.02) {
          over[w.url] += 1;
          if (trace.length < 40) trace.push([+((performance.now() - started) / 1000).toFixed(3), +clock.toFixed(3),
            watched.map((x) => x.element && +(x.element.currentTime - clock).toFixed(3)),
            watched.map((x) => x.element && (x.element.paused ? 'p' : '') + (x.element.seeking ? 's' : '') + x.element.readyState)]);
        }
        heard[w.url] += 1;
      } else if (clock > w.length + 0.1 && audible) {
        sounding[w.url] += 1;
      }
    }
    samples += 1;
    await new Promise((r) => setTimeout(r, 7));
  }
  const text = document.body.innerText;
  if (text.includes('cambió en el disco')) alerts.push(text.slice(text.indexOf('La pista'), text.indexOf('La pista') + 120));
  return { samples, first, last: player.getCurrentTime(), playing: player.getState().playing, error: errors,
           worst, over, heard, sounding, alerts, trace,
           missing: watched.filter((w) => !w.element).map((w) => w.url) };
};
"""


def asset_urls(app, lengths: dict) -> dict:
    """Each stem file's asset address, to its length."""
    return app.run(f"""
        const out = {{}};
        for (const [path, length] of Object.entries({json.dumps({str(p): n for p, n in lengths.items()})}))
          out[globalThis.__TRAKO_KOVI_SHELL__.assetUrl(path)] = length;
        return out;""")


def sample(app, urls: dict, seconds: float) -> dict:
    """The sampler's report over `seconds` of the Studio as it is."""
    return app.run(PAGE + f"return await sample({json.dumps(urls)}, {seconds});")


def clock(app) -> dict:
    return app.run(PAGE + "const p = playerOf(); return { t: p.getCurrentTime(), ...p.getState() };")


def write_tone_job(jobs: Path, name: str, stems: dict, profile="kit_dj") -> dict:
    """A finished job of tone stems (one frequency each), as the worker
    leaves it: name -> (format, seconds); returns each file's path -> seconds."""
    job = jobs / f"{name}-1700000000000"
    (job / "stems").mkdir(parents=True)
    lengths = {}
    for i, (stem, (fmt, seconds)) in enumerate(stems.items()):
        path = job / "stems" / f"{stem}.{fmt}"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"sine=frequency={220 + 55 * i}:duration={seconds}", "-ac", "2", "-ar", "44100", str(path)],
                       check=True, timeout=300)
        lengths[path] = seconds
    (job / "manifest.json").write_text(json.dumps({
        "input": str(jobs / f"{name}.flac"), "profile": profile, "format": "flac",
        "stems": {stem: str(job / "stems" / f"{stem}.{fmt}") for stem, (fmt, _) in stems.items()}}))
    return lengths


def open_in_studio(app, name: str, longest: float):
    """Opens the job from the History in the Studio and waits for the song's length."""
    app.run(NOTE_ELEMENTS)
    app.click("button", "^Historial$")
    app.click("button", f"^Abrir «{name}» en el estudio$", timeout=60)
    deadline = longest - 0.5
    from waiting import wait_until
    wait_until("the Studio with the song's length", lambda: app.run(
        "const s = document.querySelector('input[aria-label=\"Posición de reproducción\"]');"
        f" return !!s && Number(s.max) >= {deadline};"), 60)


# Eight stems of mixed formats, as the DJ kit separates them.
EIGHT_FORMATS = {"vocals": "flac", "lead": "mp3", "backing": "wav", "bass": "flac", "kick": "mp3", "snare": "wav",
                 "drums_rest": "flac", "other": "mp3"}
