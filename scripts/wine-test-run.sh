#!/usr/bin/env bash
# Runs one Windows test program under wine, on an Xvfb display of its own, inside a time limit (a crashed program
# otherwise sits in wine's debugger for ever).
#   scripts/wine-test-run.sh <wine prefix> <seconds> <program.exe> [args...]
# The prefix is created on first use; the test's wineserver and display are stopped afterwards.
set -uo pipefail
prefix=$(realpath -m "$1") limit=$2
shift 2
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko download dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml="
export LANG=C.UTF-8 LC_ALL=C.UTF-8

displayfile=$(mktemp)
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$displayfile" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$displayfile")"
rm -f "$displayfile"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    timeout -k 5 180 "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
  fi
) 9>"$prefix.lock"

timeout -k 5 "$limit" "$wine" "$@"
