#!/usr/bin/env bash
# Prints the folder that holds the web front end's npm packages: a cache folder
# outside the work tree named by the hash of frontend/package-lock.json, so a
# changed lock gets fresh packages and an unchanged one is reused.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}
hash=$(cat "$top/frontend/package.json" "$top/frontend/package-lock.json" | sha256sum | cut -c1-16)
echo "$cache/frontend-npm-$hash"
