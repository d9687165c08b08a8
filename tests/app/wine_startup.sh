#!/usr/bin/env bash
# The deployed Windows application started under wine, on a display of its own: the hub window titled
# "芦汐输入法" appears, the boxes are created in the data folder, and the speech service deployed beside it is
# started as its child on the (local) service address, where nothing answered before. The deploy folder must hold everything the
# program needs: no SDK folder is put on its DLL or plugin path.
set -uo pipefail
here="$(cd "$(dirname "$0")/../../scripts" && pwd)"
if [ -z "${DISPLAY_OWNED:-}" ]; then
    export DISPLAY_OWNED=1
    exec "$here/with-xvfb.sh" "$0" "$@"
fi

exe="$MIRELO_BUILD_DIR/deploy/mirelo.exe"
data="$MIRELO_DATA_DIR"
[ -f "$exe" ] || { echo "FAIL: $exe is missing (scripts/build-windows.sh deploys it)"; exit 1; }
unset MIRELO_WINE_DLL_PATH QT_PLUGIN_PATH

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export MIRELO_API_BASE_URL="http://127.0.0.1:$port"
out=$(mktemp)
trap 'WINEPREFIX="$MIRELO_WINEPREFIX" wineserver -k 2>/dev/null; rm -f "$out"' EXIT
MIRELO_TRACE_STARTUP=1 MIRELO_WINE_KEEP_DISPLAY=1 MIRELO_WINE_TIMEOUT=${MIRELO_WINE_TIMEOUT:-120} \
    "$here/wine-run.sh" "$exe" >"$out" 2>&1 &
runner=$!

fail() {
    echo "FAIL: $*"
    echo "--- program output:"
    cat "$out"
    exit 1
}

win=""
for _ in $(seq 1 180); do
    win=$(xdotool search --onlyvisible --name '^芦汐输入法$' 2>/dev/null | head -n1)
    [ -n "$win" ] && break
    kill -0 "$runner" 2>/dev/null || fail "the program ended before its window appeared"
    sleep 0.5
done
[ -n "$win" ] || fail "no visible window titled 芦汐输入法 within 90 s"
echo "window $win: $(xdotool getwindowname "$win")"
xwininfo -id "$win" | grep -E 'Width|Height|Map State'

for box in history_v1 dictionary_v1 desktop_prefs_v1; do
    [ -f "$data/$box.sqlite" ] || fail "box $box was not created in the data folder ($(ls "$data"))"
done
echo "boxes: $(cd "$data" && ls)"

# The service it carries answers on the address in force (wine's programs share the machine's loopback).
health=""
for _ in $(seq 1 120); do
    health=$(curl -fsS --max-time 2 "$MIRELO_API_BASE_URL/health" 2>/dev/null) && break
    kill -0 "$runner" 2>/dev/null || fail "the program ended before its service answered"
    sleep 0.5
done
[[ "$health" == *'"asr_provider"'* ]] || fail "no mirelo-service answered $MIRELO_API_BASE_URL/health within 60 s"
# The application writes the service's log as it reads it, which can be a moment after the service answers.
for _ in $(seq 1 40); do
    [ -f "$data/mirelo-service/service.log" ] && break
    sleep 0.25
done
[ -f "$data/mirelo-service/service.log" ] || fail "the service's data is not in the application's data folder"
echo "service: $health"
kill -0 "$runner" 2>/dev/null || fail "the program ended"
echo "PASS"
