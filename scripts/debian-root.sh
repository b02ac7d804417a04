#!/usr/bin/env bash
# Prints the folder of a clean Debian 12 system that the package test installs
# the .deb into: a minimal debootstrap with Debian's own package sources, their
# package lists, and the downloaded (not installed) packages that the .deb
# depends on and recommends, so that the test installs them with no network.
# It is kept in a cache folder outside the work tree and named by the hash of
# what defines it, so that a changed definition gets a fresh one and an
# unchanged one is reused.
# `--build` makes it (scripts/install.sh does); the test only ever works on a
# copy of the folder's "root".
set -euo pipefail
cache=${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}
suite=bookworm
variant=minbase
arch=amd64
mirror=http://deb.debian.org/debian
sources="deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main"
# What the .deb depends on (`dpkg-deb -f trako-kovi_*.deb Depends`): the
# programs it runs and plays media with, and the libraries it links against;
# then what it recommends (`Recommends`).
# They and their own dependencies are downloaded into the system's package
# cache; when the package test says one is missing, add it here. Kept in the
# field's order: `apt-get satisfy` picks among a dependency's alternatives by
# what it has chosen so far, so the test's call on the field and this one on
# the list choose the same packages.
RUNTIME_PACKAGES=(
  ffmpeg python3.11 procps gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libayatana-appindicator3-1 libbrotli1 libc6 libcairo2 libcurl4 libfmt9 libgcc-s1 libgdk-pixbuf-2.0-0
  libglib2.0-0 libgtk-3-0 libicu72 libjavascriptcoregtk-4.1-0 libsodium23 libsoup-3.0-0 libssl3 libstdc++6
  libtomlplusplus3 libwebkit2gtk-4.1-0 libzip4
  pciutils desktop-file-utils
)
hash=$(printf '%s\n' "$suite" "$variant" "$arch" "$mirror" "$sources" "${RUNTIME_PACKAGES[*]}" |
       sha256sum | cut -c1-16)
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

# Inside the system as root, with this machine's name servers.
in_root() {
  bwrap --bind "$dir/root" / --dev-bind /dev /dev --proc /proc --ro-bind /etc/resolv.conf /etc/resolv.conf \
        --cap-add ALL --die-with-parent -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
if ! { in_root apt-get update -q &&
       in_root apt-get satisfy --download-only -y -q --no-install-recommends "$(IFS=,; echo "${RUNTIME_PACKAGES[*]}")"; } \
     >"$dir/apt.log" 2>&1; then
  tail -20 "$dir/apt.log" >&2
  exit 1
fi
touch "$dir/.complete"
