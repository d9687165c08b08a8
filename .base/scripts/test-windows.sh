#!/usr/bin/env bash
# Cross-builds the Windows native host (host/windows, no Qt) with mingw-w64 into ./build-winhost and runs its tests
# under wine, each on an Xvfb display of its own and inside a time limit. Says so and succeeds without testing when
# mingw-w64, wine or Xvfb is missing (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
   ! { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || command -v wine >/dev/null; } ||
   ! command -v Xvfb >/dev/null; then
  echo "test-windows: mingw-w64, wine or Xvfb is missing: the Windows host is not built or tested"
  exit 0
fi
werror=OFF
if [ -n "${CI:-}" ] || [ "${MIRELO_WERROR:-}" = "1" ]; then werror=ON; fi
cmake -S . -B build-winhost -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIRELO_WERROR="$werror" -DMIRELO_BUILD_BENCH=OFF >/dev/null
cmake --build build-winhost -j2
ctest --test-dir build-winhost --output-on-failure --timeout 300
