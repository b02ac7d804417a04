#!/usr/bin/env bash
# Runs the C++ suites of a built tree (ctest's label "cpp": the core, the
# assistant tools, the worker's plain C++, the dialog patterns) once more, as
# an ordinary user: uid 65534 (nobody), or TRAKO_TEST_UID. Root's run cannot
# show what stops a user (permissions, folders only root may write, another
# user's files); this one does. Run as root after the build (CI runs it after
# `make test`); the user must be able to read the build and source trees.
# Tests that run the worker's interpreter skip, saying why, where that user
# cannot reach it (root's cache in root's home).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
uid=${TRAKO_TEST_UID:-65534}
gid=$(getent passwd "$uid" | cut -d: -f4 || true)
gid=${gid:-$uid}
if [[ $(id -u) -ne 0 ]]; then
  echo "test-as-user.sh: run it as root: it runs the C++ suites as uid $uid" >&2
  exit 1
fi
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
for needed in "$build/tests/core/core_tests" "$top/tests/fixtures/service/service_standin.py"; do
  if ! as_user test -r "$needed"; then
    echo "test-as-user.sh: uid $uid cannot read $needed: put the tree where every user can read it" >&2
    exit 1
  fi
done

# ctest's lists of the build tree, in a folder where that user writes ctest's
# records, with a home and a temporary folder of its own.
work=$(mktemp -d "${TMPDIR:-/tmp}/trako-as-user.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/ctest" "$work/home" "$work/tmp"
(cd "$build" && find . -name CTestTestfile.cmake -exec cp --parents {} "$work/ctest" \;)
chown -R "$uid:$gid" "$work"
echo "== the C++ suites as uid $uid"
as_user env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" LANG="${LANG:-C.UTF-8}" \
  OMP_WAIT_POLICY=PASSIVE ctest --test-dir "$work/ctest" -L '^cpp$' --output-on-failure -j "$(nproc)"
