#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the folder of the npm tools the tests run (tools/npm): a cache
# folder outside the work tree named by the hash of the lock file, so a
# changed lock gets a fresh install and an unchanged one is reused. The
# programs are in its node_modules/.bin.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}
hash=$(sha256sum < "$top/tools/npm/package-lock.json" | cut -c1-16)
echo "$cache/npm-tools-$hash"
