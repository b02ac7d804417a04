#!/usr/bin/env bash
# Prints the folder of the Python environment of the tests' FAT32 driver
# (tests/fixtures/fat): a cache folder outside the work tree named by the
# hash of its lock file, as the worker's (worker-env.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}
hash=$(sha256sum < "$top/tests/fixtures/fat/requirements.lock" | cut -c1-16)
echo "$cache/fat-fuse-env-$hash"
