#!/usr/bin/env bash
# Runs a command inside a private Wayland session: a headless sway compositor (with XWayland, so X clients such as
# the application itself run in it too) in a runtime folder of its own, its bar (swaybar, which is also the tray
# host: the StatusNotifierWatcher of the session bus) and a D-Bus session. The command sees
# WAYLAND_DISPLAY (the socket's full path), DISPLAY (XWayland), SWAYSOCK and a runtime folder of its own
# (XDG_RUNTIME_DIR). Everything started here is
# stopped when the command ends.
#
#   scripts/wayland-session.sh <command> [args...]
#
# Without sway it says so and exits 77, which CTest counts as skipped (SKIP_RETURN_CODE).
# sway refuses to run as root: as root it runs as the unprivileged user mirelo-sway (made here if missing); the
# command itself keeps the caller's user.
set -euo pipefail

if ! command -v sway >/dev/null 2>&1; then
  echo "wayland-session: sway is not installed (scripts/install-deps.sh installs it); skipped" >&2
  exit 77
fi

if [ -z "${MIRELO_WAYLAND_INNER:-}" ]; then
  export MIRELO_WAYLAND_INNER=1
  # The private bus starts its services (the accessibility bus among them) with the environment it is given: with
  # the caller's DISPLAY they would publish themselves on that X display and take it over from the caller's own
  # session, whose accessibility bus would be lost for every later client there.
  exec env -u DISPLAY -u AT_SPI_BUS_ADDRESS dbus-run-session -- "$0" "$@"
fi

runtime="$(mktemp -d /tmp/mirelo-wayland.XXXXXX)"
# The command's own runtime folder: sway's belongs to sway's user, and programs (Qt, PulseAudio) refuse a runtime
# folder of another user. It reaches the compositor by the socket's full path.
client_runtime="$(mktemp -d /tmp/mirelo-wayland-client.XXXXXX)"
sway_pid=""
keyboard_pid=""
bar_pid=""
cleanup() {
  if [ -n "$bar_pid" ]; then
    kill "$bar_pid" 2>/dev/null || true
    wait "$bar_pid" 2>/dev/null || true
  fi
  if [ -n "$keyboard_pid" ]; then
    kill "$keyboard_pid" 2>/dev/null || true
    wait "$keyboard_pid" 2>/dev/null || true
  fi
  if [ -n "$sway_pid" ]; then
    kill "$sway_pid" 2>/dev/null || true
    wait "$sway_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime" "$client_runtime"
}
trap cleanup EXIT

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  id mirelo-sway >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin mirelo-sway
  chown mirelo-sway "$runtime"
  as_user=(runuser -u mirelo-sway --)
fi
chmod 700 "$runtime"

# XWayland starts with the compositor (not at the first X client), and the command learns its display from sway's
# own environment through an exec of the config. XWayland admits only its own user: the caller is let in by name.
caller="$(id -un)"
cat >"$runtime/config" <<EOF
xwayland force
output HEADLESS-1 resolution 1280x800
# The bar is started below by the caller's user, who owns the session bus its tray serves (sway's user may not use
# that bus).
bar {
  id mirelo
  swaybar_command true
}
exec sh -c 'xhost +si:localuser:$caller >/dev/null && printf "%s\n" "\$DISPLAY" > "$runtime/display.tmp" && mv "$runtime/display.tmp" "$runtime/display"'
EOF
chmod 644 "$runtime/config"

"${as_user[@]}" env -i PATH="$PATH" HOME="$runtime" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$runtime/config" >"$runtime/sway.log" 2>&1 &
sway_pid=$!

for _ in $(seq 1 200); do
  [ -s "$runtime/display" ] && break
  kill -0 "$sway_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$runtime/display" ]; then
  echo "wayland-session: sway did not start" >&2
  cat "$runtime/sway.log" >&2 || true
  exit 1
fi

export XDG_RUNTIME_DIR="$client_runtime"
WAYLAND_DISPLAY="$runtime/$(cd "$runtime" && ls wayland-* | grep -v '\.lock$' | head -n1)"
export WAYLAND_DISPLAY
DISPLAY="$(cat "$runtime/display")"
export DISPLAY
SWAYSOCK="$(ls "$runtime"/sway-ipc.*.sock | head -n1)"
export SWAYSOCK
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
unset WLR_BACKENDS

# The X display answers once XWayland is up.
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
xdpyinfo >/dev/null 2>&1 || { echo "wayland-session: XWayland did not answer on $DISPLAY" >&2; exit 1; }

# A headless compositor has no keyboard. A virtual keyboard that stays for the session stands in for the real one:
# without it the seat loses its keyboard whenever a short-lived one (wtype's) goes, and a window that has just
# learned of a keyboard drops keys sent at once.
if command -v wtype >/dev/null 2>&1; then
  wtype -s 86400000 &
  keyboard_pid=$!
fi

# The bar with its tray: swaybar registers the StatusNotifierWatcher on the session bus, where Qt finds it and shows
# its tray icons as StatusNotifierItems.
if command -v swaybar >/dev/null 2>&1; then
  swaybar -b mirelo >"$runtime/swaybar.log" 2>&1 &
  bar_pid=$!
  for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
    sleep 0.05
  done
fi

set +e
"$@"
rc=$?
set -e
exit $rc
