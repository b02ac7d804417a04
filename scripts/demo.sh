#!/usr/bin/env bash
# The whole road of the app on this machine, without the KOVI DJ service or
# trained weights: builds the tree, lays out the web service's stand-in with
# an engine catalog signed by the build's demonstration key, an engine
# package made from the development engine and model packages of tiny random
# weights for every separation mode (the Demucs models with the engine, the
# voice, karaoke and drum-kit models fetched at their first use), then opens
# trako-kovi-demo (the app built with that key) against it, as a first-time
# user on a home of its own.
#
#   scripts/demo.sh [DEMO_DIR]     (default build/demo; DEMO_DIR is wiped)
#
# Sign in with either button: a stand-in browser follows the stand-in's
# sign-in page back to the app. Then install the engine and drop a song.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
demo=${1:-$build/demo}

make -C "$top" build BUILD="$build"
py="$("$top/scripts/worker-env.sh")/bin/python"
[ -x "$build/trako-kovi-demo" ] || { echo "demo: $build/trako-kovi-demo was not built (needs minisign and test hooks)" >&2; exit 1; }

rm -rf "$demo"
mkdir -p "$demo/home" "$demo/service"
echo "demo: making the packages and the catalog"
road=$("$py" "$top/tests/fixtures/demo/demo_road.py" "$build" "$demo" --home "$demo/home")
get() { "$py" -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$road" "$1"; }

"$py" "$(get standin)" --dir "$demo/service" --catalog "$(get catalog)" --catalog-key "$(get catalog_key)" \
  --files "$(get shelf)" --release "$(get release)" > "$demo/service/port.txt" &
standin=$!
cleanup() { kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^port ' "$demo/service/port.txt" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$demo/service/port.txt")
[ -n "$port" ] || { echo "demo: the service stand-in did not start" >&2; exit 1; }
echo "demo: service stand-in on http://127.0.0.1:$port (requests in $demo/service/requests.jsonl)"

export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
export HOME="$demo/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME
export TRAKO_API_BASE="http://127.0.0.1:$port"
export TRAKO_ENGINE_HOME="$demo/engine-home"
echo "demo: starting $(get app)"
"$(get app)"
