#!/usr/bin/env bash
# Runs every suite against a built tree through ctest: the C++ suites, the
# window, process and package suites, the worker's pytest, and the web front
# end's type check, vitest tables and browser suite. ctest runs as many at
# once as there are cores, the longest first, so that the run ends soonest
# without crowding the cores (on two as on eight). The worker's and the front
# end's reports follow, then a summary naming every suite that failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

# Workers that the suites start run tiny models in thousands of short
# parallel steps; OpenMP threads that spin at each step stall them when every
# core is busy, so they sleep while they wait.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"

# The package test installs the .deb into a clean Debian 12 system as root:
# for an ordinary user through sudo, asked for here, once, while there is a
# terminal to answer it (a test cannot ask). Without it, that part skips.
if [[ $(id -u) -ne 0 ]] && ctest --test-dir "$build" -N -R '^package_install$' | grep -q package_install &&
   ! sudo -n true 2>/dev/null; then
  if [[ -t 0 ]] && echo "The package test installs the .deb into a clean Debian 12 system as root:" &&
     sudo -v; then
    :
  else
    echo "sudo did not answer: the package test's install into a clean Debian 12 system will skip"
  fi
fi

failed=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || failed=1

# What a suite printed, from ctest's log of the run.
report() {
  awk -v test="$1" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " test "$" { found = 1; next }
    found && /^Output:$/ { getline; printing = 1; next }
    printing && /^<end of output>$/ { exit }
    printing { print }
  ' "$build/Testing/Temporary/LastTest.log"
}
echo "== front end: type check, vitest, browser suite"
for suite in frontend_typecheck frontend_unit frontend_browser_build frontend_browser frontend_browser_studio \
             frontend_browser_layout; do
  report "$suite"
done
echo "== worker pytest"
for suite in worker_pytest worker_pytest_models worker_pytest_roads; do report "$suite"; done

# The last lines say what failed, so that a log read from its end shows it.
echo "== summary"
if ((failed == 0)); then
  echo "every suite passed"
  exit 0
fi
echo "ctest failed:"
if [[ -s "$build/Testing/Temporary/LastTestsFailed.log" ]]; then
  sed 's/^/  /' "$build/Testing/Temporary/LastTestsFailed.log"
fi
exit 1
