#!/usr/bin/env bash
# Runs the benchmarks against a built tree. Benchmarks are not tests: each
# prints ratios measured in one run and whether they meet their goal; this
# fails only when a benchmark cannot run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
py="$("$top/scripts/worker-env.sh")/bin/python"

for bench in "$top"/bench/*.py; do
  "$py" "$bench" --engine "$build/engine"
done

# The page's first-load JavaScript after Brotli (goal: at most 250 KB).
(cd "$top/frontend" && "$top/scripts/with-node.sh" npm run --silent build | grep '^first-load JavaScript')

# Native benchmarks built with the app (bench/*_bench.cpp).
for tool in "$build"/bench/*_bench; do
  if [[ -x "$tool" ]]; then "$tool"; fi
done
