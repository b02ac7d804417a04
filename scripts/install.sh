#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there:
# Debian packages with apt-get, and the worker's Python environment in a cache
# folder outside the work tree, keyed by the lock file's hash.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

# Debian 12 packages: build tools, FFmpeg, and the libraries of the desktop app.
APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  python3.11 python3.11-dev python3.11-venv
  ffmpeg googletest libgtest-dev libgmock-dev
  libfmt-dev nlohmann-json3-dev
  libcurl4-openssl-dev libicu-dev ca-certificates openssl
  procps  # pkill and kill, which stop a running separation worker
  # Libraries of the application: signatures, archives, TOML, embedded assets, HMAC.
  libsodium-dev minisign libzip-dev zip unzip libtomlplusplus-dev libbrotli-dev libssl-dev
  # The desktop shell: GTK 3, WebKitGTK 4.1, the tray, media playback in the web view.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libwayland-dev  # the shell watches its Wayland connection for a lost compositor
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav desktop-file-utils
  # Test tools: a headless display and session bus, window screenshots and clicks,
  # the browser, readers of what the app writes, system probes.
  xvfb xauth dbus dbus-x11 at-spi2-core python3-dbus xdotool imagemagick webkit2gtk-driver chromium
  python3-pyatspi  # the listener on the accessibility bus of the screen reader test
  orca  # Debian's screen reader: the window test hears what it speaks
  openbox  # a window manager for the shell's tests: maximize and minimize need one
  weston  # a headless Wayland compositor for the window tests on Wayland
  python3-gi gir1.2-gtk-3.0  # the drag source of the drag-and-drop test
  dpkg-dev  # dpkg-shlibdeps, for the .deb's library dependencies
  lintian  # the package test reviews the .deb as Debian does
  debootstrap bubblewrap  # the clean Debian 12 system the .deb is installed into, and entering it
  atomicparsley python3-mutagen jq iproute2 pciutils
  locales  # the Turkish locale of the tests (below), whose "i" has no ASCII capital
)

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "install: apt-get install ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tr_TR.UTF-8 locale, generated the Debian way: enabled in
# /etc/locale.gen, then locale-gen (which builds every enabled locale).
if ! locale -a 2>/dev/null | grep -qx 'tr_TR.utf8'; then
  echo "install: the tr_TR.UTF-8 locale"
  if grep -qE '^#? *tr_TR.UTF-8 UTF-8' /etc/locale.gen; then
    $sudo sed -i -E 's/^# *(tr_TR.UTF-8 UTF-8)/\1/' /etc/locale.gen
  else
    echo 'tr_TR.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen
fi

# The worker's Python environment.
env_dir=$("$here/worker-env.sh")
if [[ ! -f "$env_dir/.complete" ]]; then
  echo "install: worker environment in $env_dir"
  rm -rf "$env_dir"
  mkdir -p "$(dirname "$env_dir")"
  /usr/bin/python3.11 -m venv "$env_dir"
  "$env_dir/bin/python" -m pip install -q --no-deps --no-input -r "$top/worker/requirements.lock"
  "$env_dir/bin/python" -m pip check
  touch "$env_dir/.complete"
fi

# The clean Debian 12 system of the package test, with the packages the .deb
# depends on downloaded into it (debootstrap needs root).
if [[ $(id -u) -eq 0 ]]; then
  "$here/debian-root.sh" --build
else
  sudo env TRAKO_CACHE_DIR="${TRAKO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trako-kovi}" "$here/debian-root.sh" --build
fi

# Other makers' programs the tests run (pinned by tools/npm/package-lock.json).
# Without the registry they are left out and the tests that need them skip.
tools_dir=$("$here/npm-tools.sh")
if [[ ! -f "$tools_dir/.complete" ]]; then
  echo "install: npm tools in $tools_dir"
  rm -rf "$tools_dir"
  mkdir -p "$tools_dir"
  cp "$top/tools/npm/package.json" "$top/tools/npm/package-lock.json" "$tools_dir/"
  if (cd "$tools_dir" && npm ci --no-audit --no-fund --loglevel=error); then
    touch "$tools_dir/.complete"
  else
    echo "install: npm tools could not be installed; the tests that run them will skip" >&2
  fi
fi

# The web front end's npm packages (pinned by frontend/package-lock.json), linked
# into the tree as frontend/node_modules.
npm_dir=$("$here/frontend-env.sh")
if [[ ! -f "$npm_dir/.complete" ]]; then
  echo "install: front-end packages in $npm_dir"
  rm -rf "$npm_dir"
  mkdir -p "$npm_dir"
  cp "$top/frontend/package.json" "$top/frontend/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$npm_dir/.complete"
fi
link="$top/frontend/node_modules"
if [[ "$(readlink "$link" 2>/dev/null)" != "$npm_dir/node_modules" ]]; then
  rm -rf "$link"
  ln -s "$npm_dir/node_modules" "$link"
fi
