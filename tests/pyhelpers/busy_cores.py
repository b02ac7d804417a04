# SPDX-License-Identifier: MIT
"""Other work on every core, as a machine busy with something else has."""
import os
import subprocess


class BusyCores:
    """One program spinning on each core this test may run on, at the usual priority."""

    def __init__(self):
        self.spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                         for _ in range(len(os.sched_getaffinity(0)))]

    def stop(self):
        for spinner in self.spinners:
            spinner.kill()
        for spinner in self.spinners:
            spinner.wait()
