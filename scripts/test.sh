#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite, including the tests that
# need a display, a microphone and the accessibility bus (started and stopped by scripts/desktop-session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
MIRELO_WERROR=1 scripts/build.sh
scripts/desktop-session.sh ctest --test-dir build --output-on-failure -j2 --timeout 600
# The Windows cross-build and its tests under wine (skipped when the Windows SDK is not beside the checkout).
MIRELO_WERROR=1 scripts/test-windows-app.sh
