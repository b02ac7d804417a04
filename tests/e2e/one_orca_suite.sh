#!/bin/sh
# Runs the Orca suite once no other run of it by this user is going on, from
# another clone or build: each loads every core of its own accord, and two at
# once would load each core twice over what the suite measures against.
cache="${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}"
mkdir -p "$cache" || exit 1
exec flock -o "$cache/orca-suite.lock" "$@"
