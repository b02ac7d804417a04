#!/bin/sh
# xvfb-run (its path first) on a display number of its own. xvfb-run -a
# takes the first number from its start whose lock file is not there yet, so
# two suites that start from one number at the same moment (two clones' or
# two users' runs) can both take it, and one suite's clients then meet the
# other's server. Each starts from a number drawn at random instead.
xvfb_run=$1
shift
start=$((100 + $(od -An -N2 -tu2 /dev/urandom) % 800))
exec "$xvfb_run" -a -n "$start" "$@"
