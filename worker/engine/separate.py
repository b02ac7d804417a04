# SPDX-License-Identifier: MIT
"""Launcher of the separation worker: runs unmixer.main and exits with its status."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import unmixer  # noqa: E402

if __name__ == "__main__":
    sys.exit(unmixer.main())
