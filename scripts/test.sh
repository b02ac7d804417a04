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
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || failed+=(ctest)
# The worker's pytest and the front end's suites share nothing: they run side
# by side, and the worker's report is printed once both have ended.
worker_log=$(mktemp)
trap 'rm -f "$worker_log"' EXIT
TRAKO_TEST_ENGINE="$build/engine" "$py" -m pytest -q -p no:cacheprovider "$top/tests/worker" >"$worker_log" 2>&1 &
worker=$!
# The browser suite builds the page itself and drives Debian's Chromium.
(cd "$top/frontend" && npm run --silent typecheck) || failed+=(typecheck)
(cd "$top/frontend" && npm test --silent) || failed+=(vitest)
(cd "$top/frontend" && npm run --silent test:browser) || failed+=(browser)
wait "$worker" || failed+=("worker pytest")
echo "== worker pytest"
cat "$worker_log"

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
