#!/usr/bin/env bash
# The cpp-httplib header for the Windows build of mirelo-service. Debian's libcpp-httplib-dev ships the library
# split in two (declarations in /usr/include/httplib.h, the code in libcpp-httplib.so, both for Linux only), so the
# mingw build compiles the whole single-file header instead: the same Debian source package the Linux build uses
# (orig tarball and Debian's patches, each pinned by its SHA-256 and checked before unpacking), patched as Debian
# patches it. Prints the folder holding httplib.h (and nothing else, so /usr/include never reaches the cross
# compiler).
set -euo pipefail
version=0.11.4+ds-1+deb12u1
orig=cpp-httplib_0.11.4+ds.orig.tar.xz
orig_sha=8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
debian=cpp-httplib_$version.debian.tar.xz
debian_sha=a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484
pool=${MIRELO_DEBIAN_MIRROR:-http://deb.debian.org/debian}/pool/main/c/cpp-httplib

dir="${XDG_CACHE_HOME:-$HOME/.cache}/mirelo/cpp-httplib-$version"
if [ -f "$dir/include/httplib.h" ]; then
    echo "$dir/include"
    exit 0
fi
echo "fetch-httplib: fetching the Debian source of cpp-httplib $version" >&2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for f in "$orig" "$debian"; do
    curl -sSfL --retry 3 -o "$work/$f" "$pool/$f"
done
if ! printf '%s  %s\n%s  %s\n' "$orig_sha" "$work/$orig" "$debian_sha" "$work/$debian" | sha256sum -c --quiet -; then
    echo "fetch-httplib: the cpp-httplib source does not have the pinned SHA-256; not using it" >&2
    exit 1
fi
mkdir "$work/src"
tar -xJf "$work/$orig" -C "$work/src" --strip-components=1
tar -xJf "$work/$debian" -C "$work/src"
while read -r p; do
    case "$p" in '' | '#'*) continue ;; esac
    patch -s -d "$work/src" -p1 <"$work/src/debian/patches/$p"
done <"$work/src/debian/patches/series"
mkdir -p "$dir/include"
cp "$work/src/httplib.h" "$dir/include/httplib.h.part"
mv "$dir/include/httplib.h.part" "$dir/include/httplib.h"
echo "$dir/include"
