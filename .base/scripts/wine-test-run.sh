#!/usr/bin/env bash
# Runs one Windows test program under wine, on an Xvfb display of its own, inside a time limit (a crashed program
# otherwise sits in wine's debugger for ever).
#   scripts/wine-test-run.sh <wine prefix> <seconds> <program.exe> [args...]
# The prefix is created on first use; the test's wineserver and display are stopped afterwards. The work is done
# by scripts/wine-run.sh.
set -uo pipefail
export MIRELO_WINEPREFIX
MIRELO_WINEPREFIX=$(realpath -m "$1")
export MIRELO_WINE_TIMEOUT=$2
shift 2
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# The mingw runtime, for programs linked against its DLLs (the SDK build links them so; the plain toolchain links
# them in statically).
export MIRELO_WINE_DLL_PATH="${MIRELO_WINE_DLL_PATH:-/usr/lib/gcc/x86_64-w64-mingw32/12-posix:/usr/x86_64-w64-mingw32/lib}"
exec "$(dirname "$0")/wine-run.sh" "$@"
