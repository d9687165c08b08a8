#!/usr/bin/env bash
# Runs one Windows program under wine: the CTest emulator of the Windows cross-build, also used by the wine
# scripts. Usage: wine-run.sh PROGRAM.exe [ARGS...]
#
# Each run gets an X display of its own (Xvfb), the build's private wine prefix (MIRELO_WINEPREFIX, created on
# first use), WINEDEBUG=-all and a time limit (MIRELO_WINE_TIMEOUT seconds, default 120: a crashing program would
# otherwise wait in wine's debugger for ever). Afterwards every process of the prefix is ended, so the next run
# starts clean. MIRELO_DATA_DIR is emptied first and handed to the program as a Windows path; the DLL folders in
# MIRELO_WINE_DLL_PATH (colon-separated Linux paths) go on the program's PATH.
# With MIRELO_WINE_KEEP_DISPLAY=1 the caller's DISPLAY is used instead of a new one; MIRELO_WINEDEBUG overrides
# WINEDEBUG; MIRELO_WINE_QTEST=1 marks a QtTest program.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${MIRELO_WINE_KEEP_DISPLAY:-0}" != 1 ]; then
    export MIRELO_WINE_KEEP_DISPLAY=1
    exec "$here/with-xvfb.sh" "$0" "$@"
fi

exe=$1
shift
limit=${MIRELO_WINE_TIMEOUT:-120}
export WINEPREFIX=${MIRELO_WINEPREFIX:?MIRELO_WINEPREFIX must name the private wine prefix}
export WINEDEBUG=${MIRELO_WINEDEBUG:--all}
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" # no Mono or Gecko installer dialogs
export WINEARCH=win64

# wine64 itself: Debian's "wine" wrapper complains about a missing 32-bit wine.
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
wineserver=$(command -v /usr/lib/wine/wineserver64 || command -v wineserver64 || command -v wineserver)

winpath() { # a Linux path as wine sees it (drive Z: is the Linux root)
    printf 'Z:%s' "$1" | tr / '\\'
}

# Every process of the prefix ends with the program (wine's services and desktop would outlive it otherwise), and
# the server itself is gone before the next run starts: a program started while the previous run's server is still
# going down can end at once, with no output.
trap '"$wineserver" -k >/dev/null 2>&1; "$wineserver" -w >/dev/null 2>&1' EXIT
"$wineserver" -w >/dev/null 2>&1

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Serialised: two first runs must not both build the prefix.
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            timeout -k 5 300 "$wine" wineboot -i >/dev/null 2>&1
            "$wineserver" -w
        fi
    ) 9>"$WINEPREFIX.lock"
fi

if [ -n "${MIRELO_DATA_DIR:-}" ] && [[ "$MIRELO_DATA_DIR" == /* ]]; then
    rm -rf "$MIRELO_DATA_DIR"
    mkdir -p "$MIRELO_DATA_DIR"
    export MIRELO_DATA_DIR
    MIRELO_DATA_DIR=$(winpath "$MIRELO_DATA_DIR")
fi

if [ -n "${MIRELO_WINE_DLL_PATH:-}" ]; then
    wp=""
    IFS=: read -ra dirs <<<"$MIRELO_WINE_DLL_PATH"
    for d in "${dirs[@]}"; do
        wp="${wp:+$wp;}$(winpath "$d")"
    done
    export WINEPATH="$wp${WINEPATH:+;$WINEPATH}"
fi

# QtTest programs: their log goes to a file that is shown afterwards (under wine, QtTest's own log to stdout
# gets lost; what the program itself prints still comes through).
log=""
if [ "${MIRELO_WINE_QTEST:-0}" = 1 ]; then
    log=$(mktemp --suffix=.txt)
    set -- "$@" -o "$(winpath "$log"),txt"
fi

started=$SECONDS
timeout -k 5 "$limit" "$wine" "$exe" "$@"
rc=$?
# A QtTest program writes its log's first line before any test: a failed run that left the log empty never got to
# run (wine did not start it). Said so, and tried once more.
if [ -n "$log" ] && [ "$rc" != 0 ] && [ ! -s "$log" ]; then
    echo "wine-run: $(basename "$exe") ended with $rc after $((SECONDS - started))s before its first test; once more" >&2
    "$wineserver" -k >/dev/null 2>&1
    "$wineserver" -w >/dev/null 2>&1
    timeout -k 5 "$limit" "$wine" "$exe" "$@"
    rc=$?
fi
if [ -n "$log" ]; then
    cat "$log"
    rm -f "$log"
fi
if [ "$rc" = 124 ]; then
    echo "wine-run: $(basename "$exe") did not finish within ${limit}s" >&2
fi
exit "$rc"
