#!/usr/bin/env bash
# The Windows part of the test suite: cross-builds with the SDK (scripts/build-windows.sh), then runs the Windows
# test programs and the start-up of the deployed application under wine.
#   scripts/test-windows-app.sh [BUILD_DIR]      (default build-windows)
# Exit 3, with a message, when the SDK is not beside the checkout: scripts/test.sh then builds and tests the
# native host alone (scripts/test-windows.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}

scripts/build-windows.sh "$build"
rc=$?
if [ "$rc" = 3 ]; then
    echo "test-windows-app: skipped: the Windows SDK archive is not here (see scripts/windows-sdk.sh)"
    exit 3
fi
[ "$rc" = 0 ] || exit "$rc"
echo "test-windows-app: installer $(du -h "$build"/mirelo-setup-*.exe | cut -f1), deploy folder $(du -sh "$build/deploy" | cut -f1)"
# Wine runs take turns on the build's prefix (RESOURCE_LOCK); -j2 still overlaps their start-up with the rest.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300
