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
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "install: apt-get install ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
