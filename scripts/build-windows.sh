#!/usr/bin/env bash
# Cross-builds the Windows application, its speech service and its Windows test programs with the SDK
# (scripts/windows-sdk.sh), gathers the program, mirelo-service.exe and the speech engine's DLLs with exactly the
# DLLs and plugins they need into BUILD_DIR/deploy/ and makes the installer BUILD_DIR/mirelo-setup-VERSION.exe.
#   scripts/build-windows.sh [BUILD_DIR]      (default build-windows)
# Exit 3 without the SDK archive (nothing to build). Warnings are errors when CI or MIRELO_WERROR=1 is set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
# The installer script is handed absolute paths: the build folder may be given relative to the checkout or
# absolute (then "$(pwd)/$build" would name a folder that does not exist).
case "$build" in
/*) abs_build=$build ;;
*) abs_build=$(pwd)/$build ;;
esac

set +e
sdk=$(scripts/windows-sdk.sh)
rc=$?
set -e
[ "$rc" = 0 ] || exit "$rc"
# The service's pieces that Debian has no Windows build of: sherpa-onnx's DLLs (npm, pinned in
# service/sherpa-onnx.lock) and cpp-httplib's whole header (Debian's source package); both hash-checked, cached.
scripts/fetch-sherpa-onnx.sh win >/dev/null

werror=OFF
if [ -n "${CI:-}" ] || [ "${MIRELO_WERROR:-}" = "1" ]; then werror=ON; fi
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A folder configured for the native host alone (scripts/test-windows.sh) is made again with the SDK.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_TOOLCHAIN_FILE:FILEPATH=$sdk/" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    # -O2 as in the Linux builds: -O3 costs compile time on the shared machines and brings GCC 12's false
    # -Wrestrict reports on std::string.
    "$sdk/bin/qt-cmake" -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DMIRELO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake "$build" -DMIRELO_WERROR="$werror" >/dev/null
cmake --build "$build" -j2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# mirelo-service.exe beside mirelo.exe (the application starts it from its own folder), with the engine's DLLs the
# build put beside the service.
scripts/deploy-windows.sh "$build/src/mirelo.exe" "$build/deploy" "$sdk" "$build/service/mirelo-service.exe" \
    "$build"/service/sherpa-onnx-c-api.dll "$build"/service/onnxruntime.dll
rm -f "$build"/mirelo-setup-*.exe
makensis -V2 -DVERSION="$version" -DDEPLOY_DIR="$abs_build/deploy" \
    -DICON="$(pwd)/packaging/windows/mirelo.ico" -DOUT_FILE="$abs_build/mirelo-setup-$version.exe" \
    packaging/windows/installer.nsi >/dev/null
echo "build-windows: $build/deploy/mirelo.exe, $build/mirelo-setup-$version.exe"
