#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite, including the tests that
# need a display, a microphone and the accessibility bus (started and stopped by scripts/desktop-session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
MIRELO_WERROR=1 scripts/build.sh
scripts/desktop-session.sh ctest --test-dir build --output-on-failure -j2 --timeout 600
# The Windows build: with the SDK the whole application and every Windows test (the native host's too) under wine;
# without it the native host alone (scripts/test-windows.sh needs only mingw-w64 and wine).
set +e
MIRELO_WERROR=1 scripts/test-windows-app.sh
rc=$?
set -e
if [ "$rc" = 3 ]; then
  MIRELO_WERROR=1 scripts/test-windows.sh
elif [ "$rc" != 0 ]; then
  exit "$rc"
fi
