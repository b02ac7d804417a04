# SPDX-License-Identifier: MIT
# Long sessions in the real window. Thirty rounds of one finished job of four
# FLAC stems opened from the History in the Studio, played for 2 s and left
# for "Separar": the page's web process ends the thirtieth round with the
# descriptors and about the memory it had after the fifth. And a DJ's day:
# sixty rounds over six jobs of 2 to 8 stems and 30 s to an hour, each played,
# sought, mixed, trimmed and exported before going back to the History: the
# web process grows by at most 60 MB from its second six rounds to its last.
#
# Memory is compared floor to floor: the fewest MB over a stretch of rounds
# early on and over the last stretch. What a round keeps raises every later
# round; what the process gives back late (its collections run when they
# will, later still on a busy machine) raises one round or two, not a
# stretch's floor.
import json
import os
import re
import subprocess
import time
from pathlib import Path

from conftest import signed_in_home
from processes import cmdline, descendants
from waiting import wait_until

SLIDER = 'input[aria-label="Posición de reproducción"]'

ROUNDS = 30
# The stretches compared: rounds 5 to 9 and the last five.
EARLY = range(5, 10)
STRETCH = 5
STEMS = ("vocals", "drums", "bass", "other")
# Long enough to play 2 s; what each Studio leaves behind does not depend
# on the stems' length.
STEM_SECONDS = 10
FEW_DESCRIPTORS = 4
FEW_TENS_OF_MB = 40


def make_job(jobs: Path) -> Path:
    """A finished job as the worker leaves it: FLAC stems and a manifest."""
    job = jobs / "Set largo-1700000000000"
    (job / "stems").mkdir(parents=True)
    stems = {}
    for i, name in enumerate(STEMS):
        path = job / "stems" / f"{name}.flac"
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"sine=frequency={220 + 110 * i}:duration={STEM_SECONDS}", "-ac", "2", "-ar", "44100",
                        str(path)], check=True, timeout=60)
        stems[name] = str(path)
    (job / "manifest.json").write_text(json.dumps({"input": str(jobs / "Set largo.flac"), "profile": "fast",
                                                   "format": "flac", "stems": stems}))
    return job


def web_process(app) -> int:
    return wait_until("the page's web process", lambda: next(
        (p for p in descendants(app.pid) if (args := cmdline(p)) and args[0].endswith(b"WebKitWebProcess")), None), 10)


def footprint(pid):
    """(descriptors, resident MB) of the process."""
    rss_kb = int(re.search(r"VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text()).group(1))
    return len(os.listdir(f"/proc/{pid}/fd")), rss_kb / 1024


def position(app) -> float:
    return float(app.run(f"""
        const slider = document.querySelector({json.dumps(SLIDER)});
        return slider ? Number(slider.value) : -1;"""))


def test_thirty_studios_played_leave_nothing_in_the_web_process(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    make_job(home / "engine-home" / "jobs")
    app = start_app(home=home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home")})
    page = web_process(app)

    seen = []
    for round_ in range(1, ROUNDS + 1):
        app.click("button", "^Historial$")
        app.click(".history-item [role=button]", "^Abrir «.+» en el estudio$")
        app.click("button", "^Reproducir$")
        wait_until("playback", lambda: app.find("button", "^Pausar$"), 15)
        wait_until(f"round {round_}: the stems to play 2 s", lambda: position(app) > 2, 30,
                   detail=lambda: f"at {position(app)} s")
        app.click("button", "^Separar$")
        wait_until("the Studio to go", lambda: not app.find("button", "^(Reproducir|Pausar|Cargando)$"), 15)
        time.sleep(0.5)  # the Studio's clean-up runs after the new screen shows
        seen.append(footprint(page))

    trail = assert_little_growth(seen, EARLY, STRETCH, FEW_TENS_OF_MB)
    # Nor in between: what a rare collection gives back late still grew the
    # process meanwhile.
    first = EARLY[0] - 1
    assert max(fds for fds, _ in seen[first:]) - seen[first][0] <= FEW_DESCRIPTORS, trail


def assert_little_growth(seen, early, stretch, mb_bound):
    """Checks the last round's descriptors against those of the first of the
    rounds `early` (numbered from 1), and the fewest MB of the last `stretch`
    rounds against the fewest of `early`; gives the trail of every round,
    printed too."""
    trail = "descriptors/MB after each round: " + " ".join(f"{fds}/{mb:.0f}" for fds, mb in seen)
    print(trail)
    assert seen[-1][0] - seen[early[0] - 1][0] <= FEW_DESCRIPTORS, trail
    floor_early = min(mb for _, mb in seen[early[0] - 1:early[-1]])
    floor_late = min(mb for _, mb in seen[-stretch:])
    assert floor_late - floor_early <= mb_bound, f"{floor_early:.0f} MB, then {floor_late:.0f} MB\n{trail}"
    return trail


# --- a working day ---------------------------------------------------------------

DAY_ROUNDS = 60
# The stretches compared: the second round of the six jobs and the last.
DAY_EARLY = range(7, 13)
DAY_MB = 60
# name, profile, stems, seconds, format
DAY_JOBS = (
    ("Corto", "roformer", ("vocals", "instrumental"), 30, "flac"),
    ("Medio", "fast", ("vocals", "drums", "bass", "other"), 240, "mp3"),
    ("Seis", "six", ("vocals", "drums", "bass", "guitar", "piano", "other"), 600, "flac"),
    ("Set largo", "kit_dj", ("vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other"), 3600, "flac"),
    ("Karaoke", "sing", ("lead", "backing", "instrumental"), 90, "wav"),
    ("Hora", "fast", ("vocals", "drums", "bass", "other"), 3600, "flac"),
)

# Sets a controlled field's value as typing does, so that React sees it.
SET_VALUE = """
const setValue = (el, v) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, String(v));
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
"""


def make_day_jobs(jobs: Path, sources: Path):
    """The day's jobs. The stems of a job are links to one file per length
    and format: each is still a file of its own to the page and the backend."""
    sources.mkdir(parents=True)
    made = {}
    for i, (name, profile, stems, seconds, fmt) in enumerate(DAY_JOBS):
        source = sources / f"{seconds}.{fmt}"
        if not source.exists():
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            f"sine=frequency={220 + 55 * i}:duration={seconds}", "-ac", "2", "-ar", "44100",
                            str(source)], check=True, timeout=300)
        job = jobs / f"{name}-{1700000000000 + i * 1000}"
        (job / "stems").mkdir(parents=True)
        for stem in stems:
            os.link(source, job / "stems" / f"{stem}.{fmt}")
        (job / "manifest.json").write_text(json.dumps({
            "input": str(jobs / f"{name}.{fmt}"), "profile": profile, "format": fmt,
            "stems": {stem: str(job / "stems" / f"{stem}.{fmt}") for stem in stems}}))
        made[name] = seconds
    return made


def open_from_history(app, name):
    app.click("button", "^Historial$")
    wait_until(f"{name} in the History", lambda: app.run(f"""
        const item = [...document.querySelectorAll('.history-item')].find((i) => i.textContent.includes({json.dumps(name)}));
        const open = item && [...item.querySelectorAll('[role=button]')].find((b) => b.textContent.includes('Abrir en estudio'));
        if (!open || open.getAttribute('aria-disabled') === 'true') return false;
        open.click();
        return true;"""), 30)
    # Every lane's waveform drawn: the backend has decoded each stem.
    wait_until(f"{name}'s Studio with its waveforms", lambda: app.run(f"""
        const slider = document.querySelector({json.dumps(SLIDER)});
        const waves = [...document.querySelectorAll('.lane canvas')];
        return !!slider && Number(slider.max) > 0 && waves.length > 0 &&
          waves.every((c) => c.getAttribute('aria-label') !== 'Onda de audio pendiente de cargar');"""), 120)


def seek(app, seconds, how, came_from):
    """Seeks with the position slider or a click on a lane's waveform, and
    waits for the playhead to be there. `came_from` is the time it is sought
    from: the playhead stays on the target's side of it meanwhile."""
    duration = float(app.run(f"return Number(document.querySelector({json.dumps(SLIDER)}).max);"))
    if how == "slider":
        app.run(SET_VALUE + f"setValue(document.querySelector({json.dumps(SLIDER)}), {seconds});")
        near = 0.15  # the slider moves in steps of 0.1 s
    else:
        near = duration / 100  # a click lands on a whole pixel
        app.run(f"""
            const wave = document.querySelectorAll('.lane canvas')[{how}];
            const box = wave.getBoundingClientRect();
            wave.dispatchEvent(new MouseEvent('click', {{ bubbles: true, clientY: box.top + 5,
              clientX: box.left + box.width * {seconds / duration} }}));""")
    low, high = (seconds - near, float("inf")) if seconds > came_from else (seconds - near, came_from)
    wait_until(f"the playhead at {seconds:.1f} s", lambda: low <= position(app) < high, 15,
               detail=lambda: f"at {position(app)} s")


def pressed(app, name):
    return app.run(f"""
        const b = [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === {json.dumps(name)}
          || b.textContent.trim() === {json.dumps(name)});
        return b ? b.getAttribute('aria-pressed') : null;""")


def toggle(app, name):
    """Clicks a switch and waits for it to show its other state."""
    before = pressed(app, name)
    app.click("button", f"^{re.escape(name)}$")
    wait_until(f"{name!r} toggled", lambda: pressed(app, name) != before, 10)


def mix(app, lanes, round_):
    """Mutes (or unmutes) a lane and solos another, then the quick mixes
    "Acapella" and "Completa"."""
    toggle(app, f"Silenciar {lanes[round_ % len(lanes)]}")
    toggle(app, f"Solo {lanes[(round_ + 1) % len(lanes)]}")
    for chip in ("Acapella", "Completa"):
        app.click("button", f"^{chip}$")
        wait_until(f"{chip!r} pressed", lambda: pressed(app, chip) == "true", 10)


def lane_labels(app):
    return app.run("return [...document.querySelectorAll('.lane .lane-name')].map((n) => n.textContent);")


def trim(app, seconds, round_, lane, label):
    """Sets a 4 s range and silences a stretch of one lane inside it."""
    app.click("button", "^Recortar")
    wait_until("the trim bar", lambda: app.find("input", "^Inicio de la exportación$"), 10)
    start = min(5 + round_ % 7, seconds / 4)
    end = start + 4
    app.run(SET_VALUE + f"""
        for (const [label, value] of [['Fin', {end}], ['Inicio', {start}]]) {{
          const field = document.querySelector(`input[aria-label="${{label}} de la exportación"]`);
          field.focus();
          setValue(field, String(value));
          field.blur();
        }}""")
    wait_until("the range set", lambda: app.run("""
        return [...document.querySelectorAll('.trim-handle')].map((h) => Number(h.getAttribute('aria-valuenow')));""")
               == [start, end], 10)
    # A drag over the lane from 1 s to 3 s into the range.
    app.run(f"""
        const layer = document.querySelectorAll('.lane .trim-layer')[{lane}];
        const box = layer.getBoundingClientRect();
        const x = (t) => box.left + box.width * t / {seconds};
        const send = (type, at) => layer.dispatchEvent(new PointerEvent(type, {{ bubbles: true, pointerId: 1,
          isPrimary: true, button: 0, buttons: type === 'pointerup' ? 0 : 1, clientX: at, clientY: box.top + 5,
          pointerType: 'mouse' }}));
        send('pointerdown', x({start + 1}));
        send('pointermove', x({start + 2}) + 3);
        send('pointermove', x({start + 3}) + 6);
        send('pointerup', x({start + 3}) + 6);""")
    app.click("button", "^Silenciar selección")
    wait_until(f"round {round_}: the region silenced on {label}",
               lambda: app.find("button", f"^Restaurar región .* de {re.escape(label)}$"), 10)


def export(app, round_, label):
    """The mix of the range, or the lane's stem with its cuts, every other round."""
    notice = "return [...document.querySelectorAll('[role=status]')].map((n) => n.textContent).join('|');"
    before = app.run(notice)
    if round_ % 2:
        app.click("button", "^Exportar mezcla")
        kind = "Mezcla guardada"
    else:
        app.click("button", f"^Descargar {re.escape(label)} con los cortes aplicados$")
        kind = "Pista recortada guardada"
    wait_until(f"{kind!r}", lambda: (now := app.run(notice)) != before and kind in now, 120,
               detail=lambda: app.text()[:2000])


def test_a_working_day_of_studios_leaves_little_in_the_web_process(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    seconds_of = make_day_jobs(home / "engine-home" / "jobs", tmp_path / "sources")
    app = start_app(home=home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home")})
    page = web_process(app)

    seen = []
    for round_ in range(1, DAY_ROUNDS + 1):
        name = DAY_JOBS[(round_ - 1) % len(DAY_JOBS)][0]
        seconds = seconds_of[name]
        open_from_history(app, name)
        lanes = lane_labels(app)
        app.click("button", "^Reproducir$")
        wait_until(f"round {round_}: {name} playing", lambda: position(app) > 1, 30,
                   detail=lambda: f"at {position(app)} s\n{app.text()[:1500]}\n{app.log_text()[-3000:]}")
        # Forwards, then back with a click on a lane.
        came_from = 0
        for fraction, how in ((0.3, "slider"), (0.5, "slider"), (0.8, "slider"), (0.1, round_ % len(lanes))):
            seek(app, seconds * fraction, how, came_from)
            came_from = seconds * fraction
        mix(app, lanes, round_)
        app.pause_studio()
        lane = round_ % len(lanes)
        trim(app, seconds, round_, lane, lanes[lane])
        export(app, round_, lanes[lane])
        app.click("button", "^Historial$")
        wait_until("the Studio to go", lambda: not app.find("button", "^(Reproducir|Pausar|Cargando)$"), 15)
        time.sleep(0.5)  # the Studio's clean-up runs after the new screen shows
        seen.append(footprint(page))

    assert_little_growth(seen, DAY_EARLY, len(DAY_JOBS), DAY_MB)
