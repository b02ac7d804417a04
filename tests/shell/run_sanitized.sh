#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command with every AddressSanitizer report of the programs it starts
# written into a folder of its own (log_path), and fails when any report was
# written, whatever the command's own status: a report of a process that the
# tests do not wait on (a copy started for an assistant, a run that ends by
# itself) would otherwise go unseen. The reports are printed.
set -u
reports=$(mktemp -d)
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/report"
export ASAN_OPTIONS
"$@"
status=$?
if ls "$reports"/report.* >/dev/null 2>&1; then
  cat "$reports"/report.*
  echo "run_sanitized: $(ls "$reports" | wc -l) sanitizer report(s)" >&2
  status=1
fi
rm -rf "$reports"
exit "$status"
