#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent and non-interactive: packages already present are not touched.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # Qt 6 Widgets, multimedia (QAudioSource), platform plugins
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-qpa-plugins
  # libraries
  qcoro-qt6-dev nlohmann-json3-dev libsqlite3-dev libcpp-httplib-dev libbenchmark-dev
  # audio encoding
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev ffmpeg
  # X11, XTest, XInput2, accessibility
  libx11-dev libxtst-dev libxi-dev libxext-dev libatspi2.0-dev at-spi2-core dbus dbus-x11 libglib2.0-dev libglib2.0-bin
  # fcitx5: our add-on is built against it (the input-method route); the insertion tests run it with pinyin and
  # the GTK 3 and Qt 6 frontends
  fcitx5 fcitx5-modules-dev libfcitx5core-dev libfcitx5utils-dev libfcitx5config-dev fcitx5-frontend-gtk3
  fcitx5-frontend-qt6 fcitx5-chinese-addons
  # fonts: CJK text, Material Design icons (drawn by ligature name)
  fonts-wqy-microhei fonts-material-design-icons-iconfont
  # display for tests and screenshots
  xvfb openbox trayer xdotool x11-utils x11-apps imagemagick xclip xterm zenity
  # real applications as text-insertion targets of the insertion tests and bench
  chromium xfce4-terminal xfce4-clipman python3-gi gir1.2-gtk-3.0 gir1.2-gtk-4.0 tk featherpad gir1.2-atspi-2.0
  # Wayland sessions: a headless sway (with XWayland and xhost to let the tests' X clients in) for the tests, the
  # virtual-keyboard and clipboard tools the insertion uses there, grim for screenshots; GNOME's media-keys schema
  # for the test of the 设置 button that adds its custom shortcut
  sway xwayland x11-xserver-utils wtype wl-clipboard grim gnome-settings-daemon-common
  # KDE's global-shortcut service (kglobalaccel5), which the hotkey test runs on its display in place of KWin's
  libkf5globalaccel-bin
  # a clipboard manager that keeps the clipboard on SAVE_TARGETS (xfsettingsd), beside xfce4-clipman above
  xfce4-settings
  # virtual microphone
  pulseaudio pulseaudio-utils espeak-ng sox
  # speech service: HTTP server (Boost.Beast, header-only) and the test servers (cpp-httplib), upstream client, wrk for
  # its HTTP bench, headless browser for its admin page test; compiler cache
  libcpp-httplib-dev libboost-dev libcurl4-openssl-dev curl chromium ccache wrk
  # speech service on several machines: PostgreSQL as the shared store (the tests start a cluster of their own in a
  # temporary folder on a free port; the package's system cluster on 5432, started where systemd runs, is never
  # used), HAProxy in front for the bench and the deployment recipe
  postgresql libpq-dev haproxy
  # local speech engine: npm fetches sherpa-onnx (below); the tests make a small ONNX model with python3-onnx
  nodejs python3-onnx python3-numpy
  # Windows: mingw-w64 cross compiler (posix threads), wine to run the Windows programs and tests, zstd to unpack
  # the Windows SDK, NSIS for the installer
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine zstd nsis
)

# npm comes with some builds of nodejs and is a package of its own in Debian's.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The local speech engine of mirelo-service: sherpa-onnx and ONNX Runtime, which Debian does not have, as the
# prebuilt libraries of the npm package sherpa-onnx-linux-x64, one pinned version whose tarball hash is checked
# before anything is unpacked. CMake takes them from the cache folder (MIRELO_SHERPA_ONNX_DIR). The Windows build
# fetches its own (scripts/build-windows.sh).
"$(dirname "$0")/fetch-sherpa-onnx.sh" linux >/dev/null
