#!/usr/bin/env bash
# Figures of the Windows speech service (a bench, not a test): the installer's size with and without the speech
# engine's DLLs (sherpa-onnx, ONNX Runtime), and mirelo-service.exe's start under wine, from launch to the first
# answer of /health, with no model and with the synthetic SenseVoice-shaped model of the tests (which loads the
# engine). Every start finds the prefix's wineserver already running, so none pays for starting it.
#   bench/windows/bench-wine-service.sh [BUILD_DIR] [runs]     (after scripts/build-windows.sh; default 5 runs)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-windows}" && pwd)"
runs=${2:-5}

if [ -z "${BENCH_DISPLAY_OWNED:-}" ]; then
    export BENCH_DISPLAY_OWNED=1
    exec "$root/scripts/with-xvfb.sh" "$0" "$build" "$runs"
fi

deploy="$build/deploy"
[ -f "$deploy/mirelo-service.exe" ] || { echo "no $deploy/mirelo-service.exe (scripts/build-windows.sh)" >&2; exit 1; }
work=$(mktemp -d)
export WINEPREFIX="${MIRELO_WINEPREFIX:-$build/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine64 itself, as scripts/wine-run.sh does: Debian's "wine" wrapper complains about a missing 32-bit wine.
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT

# The installer as built, and one made the same way from the deploy folder without the engine's DLLs.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
cp -r "$deploy" "$work/deploy-no-engine"
rm -f "$work/deploy-no-engine"/sherpa-onnx-c-api.dll "$work/deploy-no-engine"/onnxruntime.dll
makensis -V1 -DVERSION="$version" -DDEPLOY_DIR="$work/deploy-no-engine" -DICON="$root/packaging/windows/mirelo.ico" \
    -DOUT_FILE="$work/no-engine.exe" "$root/packaging/windows/installer.nsi" >/dev/null
with=$(stat -c %s "$build/mirelo-setup-$version.exe")
without=$(stat -c %s "$work/no-engine.exe")
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
echo "installer: $(mb "$with") with the speech engine, $(mb "$without") without it (engine: $(mb $((with - without))))"
engine=$(du -ch "$deploy"/sherpa-onnx-c-api.dll "$deploy"/onnxruntime.dll | tail -n1 | cut -f1)
echo "deploy folder: $(du -sh "$deploy" | cut -f1) ($engine of it the engine's DLLs)"

[ -f "$WINEPREFIX/system.reg" ] || MIRELO_WINEPREFIX="$WINEPREFIX" MIRELO_WINE_KEEP_DISPLAY=1 \
    "$root/scripts/wine-run.sh" cmd /c exit 0 >/dev/null
"$wineserver" -p
mkdir -p "$work/model"
/usr/bin/python3 "$root/tests/service/asr/make_sense_voice_model.py" "$work/model" --int8-name >/dev/null
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# One start: milliseconds from launch to the first /health answer, on stdout.
start_ms() {
    local t0 pid ms=""
    rm -rf "$work/data"
    mkdir -p "$work/data"
    t0=$(date +%s%N)
    env "$@" timeout 120 "$wine" "$deploy/mirelo-service.exe" --listen "127.0.0.1:$port" \
        --data-dir "Z:${work//\//\\}\\data" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 6000); do
        if curl -s -m 1 -o /dev/null "http://127.0.0.1:$port/health"; then
            ms=$((($(date +%s%N) - t0) / 1000000))
            break
        fi
        sleep 0.02
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -p
    echo "${ms:-timeout}"
}
median() { tr ' ' '\n' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

start_ms MIRELO_ASR=mock >/dev/null # the first start in a prefix sets it up; not counted
plain=() local_model=()
for _ in $(seq 1 "$runs"); do
    plain+=("$(start_ms MIRELO_ASR=mock)")
    local_model+=("$(start_ms MIRELO_ASR=local "MIRELO_ASR_MODEL_DIR=Z:${work//\//\\}\\model" MIRELO_ASR_THREADS=1)")
done
echo "service start → /health under wine, no engine: median $(echo "${plain[*]}" | median) ms" \
    "(runs: ${plain[*]})"
echo "service start → /health under wine, local engine with the synthetic model:" \
    "median $(echo "${local_model[*]}" | median) ms (runs: ${local_model[*]})"
