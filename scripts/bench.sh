#!/usr/bin/env bash
# Runs the benchmarks against a built tree. Benchmarks are not tests: each
# prints its measures and whether they meet their goal; this fails only when a
# benchmark cannot run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
py="$("$top/scripts/worker-env.sh")/bin/python"

"$py" "$top/bench/clearvoice_overhead.py" --engine "$build/engine"
