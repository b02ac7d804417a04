#!/usr/bin/env bash
# Prints the folder of a clean Debian 12 system that the package test installs
# the .deb into: a minimal debootstrap with Debian's own package sources, kept
# in a cache folder outside the work tree and named by the hash of what
# defines it, so that a changed definition gets a fresh one and an unchanged
# one is reused. `--build` makes it (scripts/install.sh does); the test only
# ever works on a copy of the folder's "root".
set -euo pipefail
cache=${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}
suite=bookworm
variant=minbase
arch=amd64
mirror=http://deb.debian.org/debian
sources="deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main"
hash=$(printf '%s\n' "$suite" "$variant" "$arch" "$mirror" "$sources" | sha256sum | cut -c1-16)
dir="$cache/debian12-root-$hash"

if [[ "${1:-}" != "--build" ]]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$cache"
exec 9>"$dir.lock"
flock 9  # one build at a time; a second caller finds it made
[[ -f "$dir/.complete" ]] && exit 0
echo "install: clean Debian 12 system in $dir"
rm -rf "$dir"
mkdir -p "$dir"
if ! debootstrap --variant="$variant" --arch="$arch" "$suite" "$dir/root" "$mirror" >"$dir/debootstrap.log" 2>&1; then
  tail -20 "$dir/debootstrap.log" >&2
  exit 1
fi
printf '%s\n' "$sources" >"$dir/root/etc/apt/sources.list"
# The packages it was made from are of no further use.
rm -f "$dir/root/var/cache/apt/archives/"*.deb
touch "$dir/.complete"
