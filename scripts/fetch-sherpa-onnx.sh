#!/usr/bin/env bash
# Fetches the pinned sherpa-onnx build of one platform from npm into the cache folder CMake takes it from, checking
# the tarball's SHA-256 (service/sherpa-onnx.lock) before anything in it is unpacked. Prints the folder.
#   scripts/fetch-sherpa-onnx.sh linux → ~/.cache/mirelo/sherpa-onnx-VERSION/lib/lib{sherpa-onnx-c-api,onnxruntime}.so
#   scripts/fetch-sherpa-onnx.sh win   → ~/.cache/mirelo/sherpa-onnx-win-VERSION/bin/{sherpa-onnx-c-api,onnxruntime}.dll
# Both are the prebuilt libraries of the npm packages sherpa-onnx-linux-x64 and sherpa-onnx-win-x64 (Debian has
# neither sherpa-onnx nor ONNX Runtime). A folder already filled from a tarball of the pinned hash is kept.
set -euo pipefail
# shellcheck source=../service/sherpa-onnx.lock
. "$(dirname "$0")/../service/sherpa-onnx.lock"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/mirelo"
case "${1:-}" in
linux)
    package=sherpa-onnx-linux-x64 sha=$SHERPA_ONNX_SHA256 dir="$cache/sherpa-onnx-$SHERPA_ONNX_VERSION" sub=lib
    files=(libsherpa-onnx-c-api.so libonnxruntime.so)
    ;;
win)
    # The C API and ONNX Runtime only: both link the C runtime statically, and the CPU provider is inside
    # onnxruntime.dll (onnxruntime_providers_shared.dll serves GPU providers).
    package=sherpa-onnx-win-x64 sha=$SHERPA_ONNX_WIN_SHA256 dir="$cache/sherpa-onnx-win-$SHERPA_ONNX_VERSION" sub=bin
    files=(sherpa-onnx-c-api.dll onnxruntime.dll)
    ;;
*)
    echo "usage: $0 linux|win" >&2
    exit 2
    ;;
esac

complete=1
for f in "${files[@]}"; do [ -f "$dir/$sub/$f" ] || complete=0; done
if [ "$complete" = 1 ] && [ "$(cat "$dir/tarball.sha256" 2>/dev/null)" = "$sha" ]; then
    echo "$dir"
    exit 0
fi

echo "fetch-sherpa-onnx: fetching $package@$SHERPA_ONNX_VERSION from npm" >&2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$package@$SHERPA_ONNX_VERSION" >/dev/null)
tarball="$work/$package-$SHERPA_ONNX_VERSION.tgz"
if ! echo "$sha  $tarball" | sha256sum -c --quiet - >/dev/null 2>&1; then
    echo "fetch-sherpa-onnx: $package-$SHERPA_ONNX_VERSION.tgz does not have the pinned SHA-256; not using it" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$work" "${files[@]/#/package/}"
mkdir -p "$dir/$sub"
for f in "${files[@]}"; do mv "$work/package/$f" "$dir/$sub/"; done
echo "$sha" >"$dir/tarball.sha256"
echo "$dir"
