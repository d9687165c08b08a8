#!/usr/bin/env bash
# The deployed Windows application under wine, on a display of its own with an empty data folder: opens a route
# and saves a PNG of the whole screen (without a window manager wine shows the window without a frame).
#
#   scripts/screenshot-windows.sh [route] [out.png] [BUILD_DIR]     e.g. scripts/screenshot-windows.sh /dictation
#
# MIRELO_SHOT_DELAY: seconds to wait after the window appears (default 3). Extra arguments for the program go in
# MIRELO_SHOT_ARGS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
route="${1:-/home}"
out="${2:-screenshot-windows.png}"
build="$(cd "${3:-$here/../build-windows}" && pwd)"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
exe="$build/deploy/mirelo.exe"
[ -f "$exe" ] || { echo "screenshot-windows: $exe not found (scripts/build-windows.sh)" >&2; exit 1; }

if [ -z "${MIRELO_SHOT_INNER:-}" ]; then
    export MIRELO_SHOT_INNER=1
    exec "$here/with-xvfb.sh" "$0" "$route" "$out" "$build"
fi

data="$(mktemp -d)"
export MIRELO_WINEPREFIX="${MIRELO_WINEPREFIX:-$build/wineprefix}" MIRELO_WINE_KEEP_DISPLAY=1 MIRELO_WINE_TIMEOUT=120
trap 'WINEPREFIX="$MIRELO_WINEPREFIX" wineserver -k 2>/dev/null; rm -rf "$data"' EXIT
# shellcheck disable=SC2086
MIRELO_DATA_DIR="$data" "$here/wine-run.sh" "$exe" --route "$route" ${MIRELO_SHOT_ARGS:-} >"$data.log" 2>&1 &
runner=$!
wid=""
for _ in $(seq 1 240); do
    wid="$(xdotool search --onlyvisible --name '^芦汐输入法$' 2>/dev/null | head -n1 || true)"
    [ -n "$wid" ] && break
    kill -0 "$runner" 2>/dev/null || { echo "screenshot-windows: the application exited" >&2; cat "$data.log" >&2; exit 1; }
    sleep 0.5
done
[ -n "$wid" ] || { echo "screenshot-windows: no window appeared" >&2; exit 1; }
sleep "${MIRELO_SHOT_DELAY:-3}"
import -window root "$out"
rm -f "$data.log"
echo "$out"
