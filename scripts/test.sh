#!/usr/bin/env bash
# Runs every suite against a built tree: ctest for C++, pytest for the worker,
# and for the web front end its type check, vitest tables and browser suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
py="$("$top/scripts/worker-env.sh")/bin/python"

# Workers that the suites start run tiny models in thousands of short
# parallel steps; OpenMP threads that spin at each step stall them when every
# core is busy, so they sleep while they wait.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"

failed=()
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# ctest spends most of its time on the window suites, which take a core or
# two each: the worker's pytest and the front end's suites (which share
# nothing with them) run beside it, each into a log printed once all ended.
TRAKO_TEST_ENGINE="$build/engine" "$py" -m pytest -q -p no:cacheprovider "$top/tests/worker" >"$logs/worker" 2>&1 &
worker=$!
# The browser suite builds the page itself and drives Debian's Chromium.
(
  cd "$top/frontend"
  node="$top/scripts/with-node.sh"
  "$node" npm run --silent typecheck || echo typecheck >>"$logs/front-failed"
  "$node" npm test --silent || echo vitest >>"$logs/front-failed"
  "$node" npm run --silent test:browser || echo browser >>"$logs/front-failed"
) >"$logs/front" 2>&1 &
front=$!
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || failed+=(ctest)
wait "$front" || true
[[ -s "$logs/front-failed" ]] && mapfile -t -O "${#failed[@]}" failed <"$logs/front-failed"
wait "$worker" || failed+=("worker pytest")
echo "== front end: type check, vitest, browser suite"
cat "$logs/front"
echo "== worker pytest"
cat "$logs/worker"

# The last lines say what failed, so that a log read from its end shows it.
echo "== summary"
if ((${#failed[@]} == 0)); then
  echo "every suite passed"
  exit 0
fi
if [[ " ${failed[*]} " == *" ctest "* && -s "$build/Testing/Temporary/LastTestsFailed.log" ]]; then
  echo "ctest failed:"
  sed 's/^/  /' "$build/Testing/Temporary/LastTestsFailed.log"
fi
printf 'failed: %s\n' "${failed[@]}"
exit 1
