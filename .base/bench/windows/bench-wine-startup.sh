#!/usr/bin/env bash
# Start-up of the deployed Windows application under wine, from launch to its first drawn frame, as a ratio to an
# empty Qt window under the same wine in the same run (both deployed the same way, runs interleaved, the prefix's
# wineserver kept running so neither pays for starting it). Also prints the installer and deploy folder sizes.
#   bench/windows/bench-wine-startup.sh [BUILD_DIR] [runs]     (after scripts/build-windows.sh; default 7 runs)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-windows}" && pwd)"
runs=${2:-7}

if [ -z "${BENCH_DISPLAY_OWNED:-}" ]; then
    export BENCH_DISPLAY_OWNED=1
    exec "$root/scripts/with-xvfb.sh" "$0" "$build" "$runs"
fi

"$root/scripts/deploy-windows.sh" "$build/bench/windows/bench_empty_window.exe" "$build/bench-deploy"
export WINEPREFIX="${MIRELO_WINEPREFIX:-$build/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || MIRELO_WINEPREFIX="$WINEPREFIX" MIRELO_WINE_KEEP_DISPLAY=1 \
    "$root/scripts/wine-run.sh" cmd /c exit 0 >/dev/null
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

data=$(mktemp -d)
# One start: milliseconds from launch to the first-frame line, on stdout.
start_ms() {
    local exe=$1 out pid t0 line ns
    out=$(mktemp)
    rm -rf "$data" && mkdir -p "$data"
    t0=$(date +%s%N)
    MIRELO_TRACE_STARTUP=1 MIRELO_DATA_DIR="Z:${data//\//\\}" timeout 60 wine "$exe" >"$out" 2>/dev/null &
    pid=$!
    line=""
    for _ in $(seq 1 1200); do
        line=$(grep -m1 '^mirelo-first-frame-epoch-ns ' "$out" || true)
        [ -n "$line" ] && break
        sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$out"
    [ -n "$line" ] || { echo "no first frame from $exe" >&2; return 1; }
    ns=${line#mirelo-first-frame-epoch-ns }
    ns=${ns%$'\r'} # a Windows program ends its lines with CR LF
    echo $(((ns - t0) / 1000000))
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# A first start of each warms wine's and the file system's caches.
start_ms "$build/bench-deploy/bench_empty_window.exe" >/dev/null
start_ms "$build/deploy/mirelo.exe" >/dev/null
empty=()
app=()
for i in $(seq 1 "$runs"); do
    e=$(start_ms "$build/bench-deploy/bench_empty_window.exe")
    a=$(start_ms "$build/deploy/mirelo.exe")
    empty+=("$e")
    app+=("$a")
    echo "run $i: empty window $e ms, mirelo $a ms"
done
me=$(median "${empty[@]}")
ma=$(median "${app[@]}")
echo "start-up to first frame under wine: mirelo median $ma ms, empty Qt window median $me ms," \
    "ratio $(awk -v a="$ma" -v e="$me" 'BEGIN {printf "%.2f", a / e}') over $runs runs"
installer=$(ls "$build"/mirelo-setup-*.exe 2>/dev/null | head -n1 || true)
[ -n "$installer" ] && echo "installer $(basename "$installer"): $(du -k "$installer" | cut -f1) KiB"
echo "deploy folder: $(du -sk "$build/deploy" | cut -f1) KiB in $(find "$build/deploy" -type f | wc -l) files"
rm -rf "$data"
