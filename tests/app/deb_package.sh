#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from the build folder, it holds the application, the speech
# service and the engine's libraries; installed on this machine, /usr/bin/mirelo with an empty profile starts the
# service it carries on the address in force, and the service ends when the application does. The package is
# removed again afterwards. Needs root (or sudo without a password) and the display of scripts/desktop-session.sh.
#   deb_package.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then sudo="sudo -n"; else
    echo "deb_package: needs root or passwordless sudo to install the package; skipped"
    exit 77
  fi
fi

work="$(mktemp -d)"
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  pkill -9 -f '^/usr/lib/mirelo/mirelo-service' 2>/dev/null || true
  if [ -n "${installed:-}" ]; then $sudo dpkg -r mirelo >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb_package: FAIL: $*" >&2; exit 1; }

# 1. The package.
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/pkg/mirelo_*.deb)"
listing="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/mirelo ./usr/lib/mirelo/mirelo-service ./usr/lib/mirelo/libsherpa-onnx-c-api.so \
  ./usr/lib/mirelo/libonnxruntime.so ./usr/share/applications/mirelo.desktop; do
  grep -q " $f\$" <<<"$listing" || fail "$f is not in the package"
done
# Our fcitx5 add-on, where Debian's fcitx5 looks for add-ons (built when fcitx5's development files are here).
if [ -f "$build/fcitx5/lib/libmirelo-fcitx5.so" ]; then
  for f in "./usr/lib/$(gcc -print-multiarch)/fcitx5/libmirelo-fcitx5.so" ./usr/share/fcitx5/addon/mirelo.conf; do
    grep -q " $f\$" <<<"$listing" || fail "$f is not in the package"
  done
fi
echo "deb_package: $(basename "$deb") $(stat -c %s "$deb") bytes"

# 2. Installed on this machine (every dependency is already here: the build needed them).
$sudo dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
installed=1

# 3. An empty profile, an address where nothing answers: the installed application starts the installed service.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
home="$work/home"
# A model where the service looks first (the synthetic one of the service tests): the installed engine must load it.
models="$home/.local/state/mirelo-service/models/synthetic"
mkdir -p "$models"
/usr/bin/python3 "$(dirname "$0")/../service/asr/make_sense_voice_model.py" "$models" --int8-name >/dev/null ||
  fail "could not make the test model"
env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="${DISPLAY:?no display}" LANG=C.UTF-8 \
  DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-}" \
  MIRELO_API_BASE_URL="http://127.0.0.1:$port" \
  /usr/bin/mirelo >"$work/app.log" 2>&1 &
app_pid=$!
ok=""
for _ in $(seq 1 150); do
  if curl -fsS --max-time 1 "http://127.0.0.1:$port/health" >"$work/health.json" 2>/dev/null; then ok=1; break; fi
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; fail "the application ended"; }
  sleep 0.1
done
[ -n "$ok" ] || { cat "$work/app.log"; fail "nothing answers /health on port $port"; }
grep -q '"asr_provider":"local"' "$work/health.json" ||
  fail "the installed service did not load the model with its engine: $(cat "$work/health.json")"
svc_pid="$(pgrep -f "^/usr/lib/mirelo/mirelo-service --listen 127.0.0.1:$port" | head -n1)"
[ -n "$svc_pid" ] || fail "no /usr/lib/mirelo/mirelo-service process on port $port"
[ "$(readlink "/proc/$svc_pid/exe")" = /usr/lib/mirelo/mirelo-service ] || fail "the service is not the installed one"
[ -f "$home/.local/state/mirelo-service/service.log" ] || fail "the service's data is not in the user's folder"
# The engine's libraries load from the package's own folder.
ldd_out="$(LD_LIBRARY_PATH= ldd /usr/lib/mirelo/libsherpa-onnx-c-api.so)"
grep -q "libonnxruntime.so => /usr/lib/mirelo/libonnxruntime.so" <<<"$ldd_out" || fail "libonnxruntime.so: $ldd_out"

# 4. The application ends (here killed, as a crash would): its service ends with it.
kill -9 "$app_pid"
app_pid=""
for _ in $(seq 1 50); do
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$svc_pid" 2>/dev/null; then fail "the service outlived the application"; fi
echo "deb_package: ok"
