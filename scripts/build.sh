#!/usr/bin/env bash
# Configures and builds into ./build (Release with debug info, warnings as errors when CI is set).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
if [ -n "${CI:-}" ] || [ "${MIRELO_WERROR:-}" = "1" ]; then werror=ON; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRELO_WERROR="$werror" >/dev/null
cmake --build build -j2
