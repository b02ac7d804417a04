#!/usr/bin/env bash
# Prints the folder of the worker's Python environment: a cache folder outside
# the work tree named by the hash of the lock file, so a changed lock gets a
# fresh environment and an unchanged one is reused.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}
hash=$(sha256sum < "$top/worker/requirements.lock" | cut -c1-16)
echo "$cache/worker-env-$hash"
