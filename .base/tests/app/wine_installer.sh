#!/usr/bin/env bash
# The NSIS installer under wine, silent: a per-user install under %LOCALAPPDATA%\Programs\Mirelo with the deployed
# files, a Start-menu entry and an uninstall entry for this user only, no start at login unless chosen; then the
# uninstaller removes the program, the entries and the login start, and leaves the user's data alone.
set -uo pipefail
here="$(cd "$(dirname "$0")/../../scripts" && pwd)"
if [ -z "${DISPLAY_OWNED:-}" ]; then
    export DISPLAY_OWNED=1
    exec "$here/with-xvfb.sh" "$0" "$@"
fi

build="$MIRELO_BUILD_DIR"
setup=$(ls "$build"/mirelo-setup-*.exe 2>/dev/null | head -n1)
[ -n "$setup" ] || { echo "FAIL: no installer in $build (scripts/build-windows.sh makes it)"; exit 1; }
export WINEPREFIX="$MIRELO_WINEPREFIX" MIRELO_WINE_KEEP_DISPLAY=1
unset MIRELO_WINE_DLL_PATH QT_PLUGIN_PATH MIRELO_DATA_DIR
run() { "$here/wine-run.sh" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirelo'
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
reg_has() { run reg query "$1" ${2:+/v "$2"} >/dev/null 2>&1; }

# A start at login left from an earlier install that chose it; a silent install without the option withdraws it.
run reg add "$runkey" /v Mirelo /d 'C:\old\mirelo.exe' /f >/dev/null 2>&1
# The first wine run makes the prefix (when this test comes first after it was made fresh): only then is the
# user's folder there.
user=$(ls "$WINEPREFIX/drive_c/users" | grep -v '^Public$' | head -n1)
home="$WINEPREFIX/drive_c/users/$user"
dir="$home/AppData/Local/Programs/Mirelo"
link="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/芦汐输入法.lnk"
mkdir -p "$home/Documents"
echo keep >"$home/Documents/history_v1.sqlite"

run "$setup" /S || fail "the installer failed"
[ -f "$dir/mirelo.exe" ] || fail "no mirelo.exe in $dir"
[ -f "$dir/platforms/qwindows.dll" ] || fail "the platform plugin was not installed"
[ -f "$dir/uninstall.exe" ] || fail "no uninstaller"
[ "$(cd "$build/deploy" && find . -type f | sort)" = "$(cd "$dir" && find . -type f ! -name uninstall.exe | sort)" ] ||
    fail "the installed files differ from the deploy folder"
[ -f "$link" ] || fail "no Start-menu entry"
reg_has "$key" DisplayName || fail "no uninstall entry under HKCU"
reg_has "$runkey" Mirelo && fail "start at login is set although it was not chosen"
echo "installed: $(find "$dir" -type f | wc -l) files, Start-menu entry, uninstall entry"

# In place (_?=) so the test can wait for it; it cannot delete its own running file.
run "$dir/uninstall.exe" /S "_?=$(printf 'C:\\users\\%s\\AppData\\Local\\Programs\\Mirelo' "$user")" ||
    fail "the uninstaller failed"
[ -f "$dir/mirelo.exe" ] && fail "mirelo.exe is still installed"
[ -f "$link" ] && fail "the Start-menu entry is still there"
reg_has "$key" DisplayName && fail "the uninstall entry is still there"
[ "$(cat "$home/Documents/history_v1.sqlite")" = keep ] || fail "the user's data was touched"
rm -f "$home/Documents/history_v1.sqlite"
echo "uninstalled: program, Start-menu entry and uninstall entry removed; data kept"
echo PASS
