#!/usr/bin/env bash
# Makes the Windows SDK (Qt 6 for mingw-w64 and the libraries beside it) ready at /tmp/winsdk, where its paths
# are baked in, and checks the cross tools. Prints the SDK prefix on success.
#   scripts/windows-sdk.sh          exit 0: ready; exit 3: no SDK archive here (the Windows part is skipped)
# The archive is looked for in $MIRELO_WINDOWS_SDK, then in shared/windows-sdk beside the checkout (or one level
# further up, for a worktree).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix=/tmp/winsdk/qt6-win64
name=mirelo-winsdk-qt6.4.2.tar.zst

archive=""
for d in "${MIRELO_WINDOWS_SDK:-}" "$root/../shared/windows-sdk" "$root/../../shared/windows-sdk"; do
    if [ -n "$d" ] && [ -f "$d/$name" ]; then
        archive="$(cd "$d" && pwd)/$name"
        break
    fi
done
if [ -z "$archive" ]; then
    echo "windows-sdk: no $name in \$MIRELO_WINDOWS_SDK or shared/windows-sdk beside the checkout" >&2
    exit 3
fi

missing=()
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver makensis zstd Xvfb xdotool; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "windows-sdk: missing tools: ${missing[*]} (scripts/install-deps.sh installs them)" >&2
    exit 1
fi

# The stamp names the archive that was unpacked, so a new SDK replaces an old one. Unpacking goes to a
# scratch folder first and is serialised, so a half-unpacked SDK is never used.
stamp="$(stat -c '%s %Y' "$archive")"
exec 9>/tmp/winsdk.lock
flock 9
if [ ! -x "$prefix/bin/qt-cmake" ] || { [ -f /tmp/winsdk/.stamp ] && [ "$(cat /tmp/winsdk/.stamp)" != "$stamp" ]; }; then
    echo "windows-sdk: unpacking $archive to /tmp/winsdk" >&2
    scratch=$(mktemp -d /tmp/winsdk.unpack.XXXXXX)
    chmod 755 "$scratch"
    tar -C "$scratch" --zstd -xf "$archive"
    echo "$stamp" >"$scratch/.stamp"
    rm -rf /tmp/winsdk
    mv "$scratch" /tmp/winsdk
fi
echo "$prefix"
