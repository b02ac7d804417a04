#!/bin/sh
# SPDX-License-Identifier: MIT
# The application built with AddressSanitizer in a build folder of its own
# (build-asan by default, or the first argument), and its window's road run
# against it (the ctest entry shell_window_asan): the start, the window, the
# tray, closing, dialogs, the bridge and the data folder, failing on any
# sanitizer report. By hand or by CI now and then: it is not part of
# `make test`. JOBS sets the build's parallel jobs (default: every core).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-asan}
python=$("$top/scripts/worker-env.sh")/bin/python
launcher=
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086 # the launcher's two words
cmake -S "$top" -B "$build" -G Ninja -DWORKER_PYTHON="$python" -DTRAKO_SANITIZE=address $launcher
cmake --build "$build" -j "${JOBS:-$(nproc)}"
ctest --test-dir "$build" -R '^shell_window_asan$' --output-on-failure
