#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite, including the tests that
# need a display, a microphone and the accessibility bus (started and stopped by scripts/desktop-session.sh).
# Then the tests that run without the desktop session once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan (the benchmarks are not built there); any report of either ends the test
# that caused it with a failure. The whole-desktop tests (label e2e) are left out of that second run to keep CI
# well inside its time limit: a sanitized build and run of everything costs more than the rest of CI together.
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

MIRELO_WERROR=1 MIRELO_SANITIZE=1 MIRELO_BUILD_DIR=build-asan scripts/build.sh
# Leak checking is off: Qt, fontconfig, D-Bus and PulseAudio keep process-lifetime allocations that it would
# report; use-after-free, overflows and undefined behaviour are what this run is for.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  scripts/desktop-session.sh ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 -LE e2e
