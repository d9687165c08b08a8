#!/usr/bin/env bash
# Gathers what mirelo.exe needs on Windows into one folder: the program, the Qt plugins it uses and exactly the
# DLLs that these import (Qt, FFmpeg, QCoro, the mingw runtime).
#   scripts/deploy-windows.sh <mirelo.exe> <outdir> [sdk prefix]
# The SDK's deploy script copies every plugin of the usual kinds; the ones this program never loads are removed
# again, and so is every DLL that only they needed.
set -euo pipefail
exe=$1
out=$2
sdk=${3:-/tmp/winsdk/qt6-win64}

# Plugins kept: the Windows platform, the native widget style for system dialogs, schannel TLS for HTTPS.
# Not needed: the SQL drivers (SQLite is linked in), image formats other than the built-in PNG, the minimal
# platform and the certificate-only TLS backend.
keep="platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qschannelbackend.dll"

rm -rf "$out"
"$sdk/share/cmake/deploy-qt-win.sh" "$exe" "$out" >/dev/null
for f in "$out"/*/*.dll; do
    rel="${f#"$out"/}"
    case " $keep " in *" $rel "*) ;; *) rm -f "$f" ;; esac
done
find "$out" -mindepth 1 -type d -empty -delete

# The DLLs reachable from the program and the kept plugins; the rest goes.
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
declare -A needed=()
queue=("$out/$(basename "$exe")")
for k in $keep; do queue+=("$out/$k"); done
while [ "${#queue[@]}" -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $(imports "$f"); do
        if [ -f "$out/$dll" ] && [ -z "${needed[$dll]:-}" ]; then
            needed[$dll]=1
            queue+=("$out/$dll")
        fi
    done
done
for f in "$out"/*.dll; do
    [ -n "${needed[$(basename "$f")]:-}" ] || rm -f "$f"
done

# The copies lose their symbol tables (the mingw runtime ships with debug information): 63 MB become 27 MB.
find "$out" \( -name '*.dll' -o -name '*.exe' \) -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# Plugins are looked up next to the program only, never under the SDK's build-time prefix baked into Qt6Core
# (on a user's machine that path could be created by anyone).
printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$out/qt.conf"
