# SPDX-License-Identifier: MIT
# A long session in the real window: a finished job of four FLAC stems
# opened from the History in the Studio, played for 2 s and left for
# "Separar", thirty times. The page's web process ends the thirtieth round
# with the descriptors and about the memory it had after the fifth: nothing
# of a session played stays behind once the next one takes its place.
import json
import os
import re
import subprocess
import time
from pathlib import Path

from conftest import signed_in_home
from processes import cmdline, descendants
from waiting import wait_until

ROUNDS = 30
SETTLED = 5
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
    return float(app.run("""
        const slider = document.querySelector('input[aria-label="Posición de reproducción"]');
        return slider ? Number(slider.value) : -1;"""))


def test_thirty_studios_played_leave_nothing_in_the_web_process(start_app, tmp_path):
    home = signed_in_home(tmp_path / "home")
    make_job(home / "engine-home" / "jobs")
    app = start_app(home=home, extra_env={"TRAKO_ENGINE_HOME": str(home / "engine-home")})
    page = web_process(app)

    seen = []
    for round_ in range(1, ROUNDS + 1):
        app.click("button", "^Historial$")
        app.click("button", "^Abrir en estudio$")
        app.click("button", "^Reproducir$")
        wait_until("playback", lambda: app.find("button", "^Pausar$"), 15)
        wait_until(f"round {round_}: the stems to play 2 s", lambda: position(app) > 2, 30,
                   detail=lambda: f"at {position(app)} s")
        app.click("button", "^Separar$")
        wait_until("the Studio to go", lambda: not app.find("button", "^(Reproducir|Pausar)$"), 15)
        time.sleep(0.5)  # the Studio's clean-up runs after the new screen shows
        seen.append(footprint(page))

    (fds_settled, mb_settled), (fds_last, mb_last) = seen[SETTLED - 1], seen[-1]
    trail = "descriptors/MB after each round: " + " ".join(f"{fds}/{mb:.0f}" for fds, mb in seen)
    print(trail)
    assert fds_last - fds_settled <= FEW_DESCRIPTORS, trail
    assert mb_last - mb_settled <= FEW_TENS_OF_MB, trail
    # Nor in between: what a rare collection gives back late still grew the
    # process meanwhile.
    assert max(fds for fds, _ in seen[SETTLED - 1:]) - fds_settled <= FEW_DESCRIPTORS, trail
