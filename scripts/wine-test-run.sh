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
exec "$(dirname "$0")/wine-run.sh" "$@"
