#!/usr/bin/env bash
# Starts the application under a private X display (Xvfb + openbox, see desktop-session.sh) with an empty data
# folder, optionally opens a route, and saves a PNG of its window.
#
#   scripts/screenshot.sh [route] [out.png]          e.g. scripts/screenshot.sh /privacy /tmp/privacy.png
#
# MIRELO_BIN overrides the program (default build/src/mirelo); MIRELO_SHOT_DELAY the seconds to wait after the
# window appears (default 1.5).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
route="${1:-/home}"
out="${2:-screenshot.png}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
bin="${MIRELO_BIN:-$here/../build/src/mirelo}"
[ -x "$bin" ] || { echo "screenshot: $bin not found; build first (scripts/build.sh)" >&2; exit 1; }

if [ -z "${MIRELO_SHOT_INNER:-}" ]; then
  export MIRELO_SHOT_INNER=1
  exec "$here/desktop-session.sh" "$0" "$route" "$out"
fi

data="$(mktemp -d)"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap cleanup EXIT

MIRELO_DATA_DIR="$data" "$bin" --route "$route" >"$data/app.log" 2>&1 &
app_pid=$!

wid=""
for _ in $(seq 1 100); do
  wid="$(xdotool search --onlyvisible --name '芦汐输入法' 2>/dev/null | head -n1 || true)"
  [ -n "$wid" ] && break
  kill -0 "$app_pid" 2>/dev/null || { echo "screenshot: the application exited" >&2; cat "$data/app.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$wid" ] || { echo "screenshot: no window appeared" >&2; cat "$data/app.log" >&2; exit 1; }
sleep "${MIRELO_SHOT_DELAY:-1.5}"
import -window "$wid" "$out"
echo "$out"
