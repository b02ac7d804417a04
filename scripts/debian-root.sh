#!/usr/bin/env bash
# Prints the folder of a clean Debian 12 system that the package test installs
# the .deb into: a minimal debootstrap with Debian's own package sources, their
# package lists, and the downloaded (not installed) packages that the .deb
# depends on and recommends, so that the test installs them with no network.
# It is kept in a cache folder outside the work tree and named by the hash of
# what defines it, so that a changed definition gets a fresh one and an
# unchanged one is reused.
# `--build` makes it, as root (debootstrap needs it; scripts/install.sh runs it
# through sudo for an ordinary user). The system is kept as one archive,
# "root.tar", which the test unpacks as root into a copy it throws away:
# everything in the folder belongs to the cache's user, who can remove it.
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
format=tar  # the system as one archive (a folder of root's before)
hash=$(printf '%s\n' "$format" "$suite" "$variant" "$arch" "$mirror" "$sources" "${RUNTIME_PACKAGES[*]}" |
       sha256sum | cut -c1-16)
dir="$cache/debian12-root-$hash"

if [[ "${1:-}" != "--build" ]]; then
  echo "$dir"
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "debian-root.sh: --build needs root (debootstrap): run it with sudo" >&2
  exit 1
fi
# What goes into the cache is its user's: the one who ran sudo.
owner="${SUDO_UID:-0}:${SUDO_GID:-0}"
as_owner() {
  if [[ -n "${SUDO_UID:-}" ]]; then
    setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --clear-groups -- "$@"
  else
    "$@"
  fi
}
as_owner mkdir -p "$cache"
as_owner touch "$dir.lock"
exec 9>>"$dir.lock"
flock 9  # one build at a time; a second caller finds it made
# Systems that an older install made as folders only root can remove.
for old in "$cache"/debian12-root-*/root; do
  [[ -d "$old" ]] || continue
  echo "install: $(dirname "$old") holds the clean Debian 12 system of an older install, which only root can" \
       "remove: once no older work tree needs it, sudo rm -rf '$(dirname "$old")'" >&2
done
[[ -f "$dir/.complete" ]] && exit 0
echo "install: clean Debian 12 system in $dir"
rm -rf "$dir"
as_owner mkdir "$dir"
work=$(mktemp -d "$dir/build.XXXXXX")  # root's, gone at the end
trap 'rm -rf "$work"' EXIT
system="$work/root"
if ! debootstrap --variant="$variant" --arch="$arch" "$suite" "$system" "$mirror" >"$dir/debootstrap.log" 2>&1; then
  tail -20 "$dir/debootstrap.log" >&2
  exit 1
fi
printf '%s\n' "$sources" >"$system/etc/apt/sources.list"
# The packages it was made from are of no further use.
rm -f "$system/var/cache/apt/archives/"*.deb

# Inside the system as root, with this machine's name servers.
in_root() {
  bwrap --bind "$system" / --dev-bind /dev /dev --proc /proc --ro-bind /etc/resolv.conf /etc/resolv.conf \
        --cap-add ALL --die-with-parent -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
if ! { in_root apt-get update -q &&
       in_root apt-get satisfy --download-only -y -q --no-install-recommends "$(IFS=,; echo "${RUNTIME_PACKAGES[*]}")"; } \
     >"$dir/apt.log" 2>&1; then
  tail -20 "$dir/apt.log" >&2
  exit 1
fi
# Owners, modes, device files, links and extended attributes as they are.
tar --create --file="$dir/root.tar.part" --xattrs --xattrs-include='*' --numeric-owner -C "$system" .
mv "$dir/root.tar.part" "$dir/root.tar"
chown "$owner" "$dir/root.tar" "$dir/debootstrap.log" "$dir/apt.log"
rm -rf "$work"
as_owner touch "$dir/.complete"
