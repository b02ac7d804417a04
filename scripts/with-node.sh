#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with node, npm and npx that meet the npm locks first on PATH
# (scripts/node-env.sh): the build's and the tests' way to every one of them.
set -euo pipefail
bin=$("$(dirname "$0")/node-env.sh")
if [[ -n "$bin" ]]; then
  if [[ ! -f "$bin/../.complete" ]]; then
    echo "with-node: no Node.js meeting the npm locks on this machine, and none in $(dirname "$bin"):" \
         "run scripts/install.sh" >&2
    exit 127
  fi
  export PATH="$bin:$PATH"
fi
exec "$@"
