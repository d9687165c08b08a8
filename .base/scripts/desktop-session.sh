#!/usr/bin/env bash
# Runs a command inside a private desktop session: a D-Bus session with the accessibility bus, an Xvfb display
# with the openbox window manager and the trayer tray host, and (when scripts/virtual-mic.sh exists) a headless
# PulseAudio with a virtual microphone. Everything started here is stopped when the command ends.
#
#   scripts/desktop-session.sh <command> [args...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ -z "${MIRELO_SESSION_INNER:-}" ]; then
  export MIRELO_SESSION_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

pids=()
cleanup() {
  if [ -x "$here/virtual-mic.sh" ]; then "$here/virtual-mic.sh" stop >/dev/null 2>&1 || true; fi
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A free display number.
disp=90
while [ -e "/tmp/.X11-unix/X$disp" ] || [ -e "/tmp/.X$disp-lock" ]; do disp=$((disp + 1)); done
export DISPLAY=":$disp"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { echo "desktop-session: Xvfb did not start" >&2; exit 1; }

openbox >/dev/null 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
pids+=($!)

# Accessibility bus for direct text insertion.
if [ -x /usr/libexec/at-spi-bus-launcher ]; then
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids+=($!)
fi
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export NO_AT_BRIDGE=0

if [ -x "$here/virtual-mic.sh" ]; then
  "$here/virtual-mic.sh" start
  PULSE_SERVER="$("$here/virtual-mic.sh" server)"
  export PULSE_SERVER
fi

# Give the window manager and the tray host a moment to take their selections.
for _ in $(seq 1 40); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done

set +e
"$@"
rc=$?
set -e
exit $rc
