# SPDX-License-Identifier: MIT
"""Other work on every core, as a machine busy with something else has."""
import os
import subprocess


class BusyCores:
    """Programs spinning at the usual priority: one on each core this test
    may run on, or `count` of them (a load of 20 on any machine)."""

    def __init__(self, count=None):
        self.spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                         for _ in range(count or len(os.sched_getaffinity(0)))]

    def stop(self):
        for spinner in self.spinners:
            spinner.kill()
        for spinner in self.spinners:
            spinner.wait()
