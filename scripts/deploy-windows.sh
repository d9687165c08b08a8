#!/usr/bin/env bash
# Gathers what mirelo.exe needs on Windows into one folder: the program, the Qt plugins it uses and exactly the
# DLLs that these import (Qt, FFmpeg, QCoro, the mingw runtime). Further programs and DLLs given after the SDK
# prefix (mirelo-service.exe, the speech engine's DLLs) are carried beside it, with the DLLs they import.
#   scripts/deploy-windows.sh <mirelo.exe> <outdir> [sdk prefix] [extra.exe|extra.dll ...]
# The SDK's deploy script copies every plugin of the usual kinds; the ones this program never loads are removed
# again, and so is every DLL that only they needed.
set -euo pipefail
exe=$1
out=$2
sdk=${3:-/tmp/winsdk/qt6-win64}
shift $(($# < 3 ? $# : 3))
extras=("$@")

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

imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }

# The extra files, and whatever DLLs they import that are not here yet, from the SDK or the mingw runtime (system
# DLLs are found in neither and stay out).
search=("$sdk/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
pending=()
for f in "${extras[@]}"; do
    cp "$f" "$out/"
    pending+=("$out/$(basename "$f")")
done
while [ "${#pending[@]}" -gt 0 ]; do
    f=${pending[0]}
    pending=("${pending[@]:1}")
    for dll in $(imports "$f"); do
        [ -f "$out/$dll" ] && continue
        for d in "${search[@]}"; do
            if [ -f "$d/$dll" ]; then
                cp "$d/$dll" "$out/"
                pending+=("$out/$dll")
                break
            fi
        done
    done
done

# The DLLs reachable from the programs and the kept plugins; the rest goes.
declare -A needed=()
queue=("$out/$(basename "$exe")")
for f in "${extras[@]}"; do
    needed[$(basename "$f")]=1
    queue+=("$out/$(basename "$f")")
done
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

# The copies lose their symbol tables (the mingw runtime ships with debug information): 63 MB become 27 MB. The
# speech engine's DLLs come built and signed by their project; they are left as they are.
find "$out" \( -name '*.dll' -o -name '*.exe' \) ! -name 'sherpa-onnx-*.dll' ! -name 'onnxruntime*.dll' \
    -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# Plugins are looked up next to the program only, never under the SDK's build-time prefix baked into Qt6Core
# (on a user's machine that path could be created by anyone).
printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$out/qt.conf"
