#!/usr/bin/env bash
# Configures and builds (Release with debug info, warnings as errors). The run and test commands share this one
# build: the same flags, so the second of them only builds what changed (MIRELO_WERROR=0 turns -Werror off).
#   MIRELO_BUILD_DIR  build folder (default ./build)
#   MIRELO_SANITIZE=1 AddressSanitizer + UndefinedBehaviorSanitizer, without the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
werror=ON
if [ "${MIRELO_WERROR:-1}" = "0" ]; then werror=OFF; fi
dir="${MIRELO_BUILD_DIR:-build}"
extra=()
if [ "${MIRELO_SANITIZE:-}" = "1" ]; then extra+=(-DMIRELO_SANITIZE=ON -DMIRELO_BUILD_BENCH=OFF); fi
if command -v ccache >/dev/null; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRELO_WERROR="$werror" "${extra[@]}" >/dev/null
cmake --build "$dir" -j2
