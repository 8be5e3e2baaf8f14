#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a state where the whole tree builds and its
# tests run. Safe to run again: apt skips what is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # Qt, QCoro
  qt6-base-dev qt6-websockets-dev qcoro-qt6-dev
  # crypto, JSON, database
  libssl-dev openssl nlohmann-json3-dev libsqlite3-dev
  # keychain (Secret Service) and the private D-Bus session its test runs in
  qtkeychain-qt6-dev libsecret-1-0 gnome-keyring dbus
  # audio: capture and playback, and the private sound server of the audio tests (whose watch on
  # Qt's calls to libpulse needs libpulse's headers)
  qt6-multimedia-dev pulseaudio pulseaudio-utils libpulse-dev
  # WebRTC data channels: GStreamer webrtcbin with libnice
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev
  # views, the host program and its screenshots; qml6-module-qtquick-controls carries the Material
  # style the views use, libqt6svg6 the SVG reader of their icons
  qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls libqt6svg6
  qml6-module-qtquick-layouts qml6-module-qtquick-templates qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qtquick-dialogs qt6-qpa-plugins libglib2.0-dev
  # the host's proxy lookup reads the GNOME proxy schema; its tests also compile a schema of their own
  gsettings-desktop-schemas libglib2.0-bin
  xvfb xauth dbus-x11 fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
  # the accessibility bus and the client library its tests read the pages with, as a screen reader
  at-spi2-core libatspi2.0-dev
)
# The development relay and the golden-vector scripts need Node.js 20 with npm. A machine
# that already has them (e.g. from NodeSource, which bundles npm) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# One query for all of them: this runs on every start of scripts/run.sh.
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The development relay's npm packages (exact versions from its package-lock.json); skipped when
# node_modules already matches the lock file.
relay_dir="$(cd "$(dirname "$0")/.." && pwd)/tools/dev-relay"
if [ -f "$relay_dir/package-lock.json" ]; then
  if ! cmp -s "$relay_dir/package-lock.json" "$relay_dir/node_modules/.lumaret-lock"; then
    (cd "$relay_dir" && npm ci --no-audit --no-fund)
    cp "$relay_dir/package-lock.json" "$relay_dir/node_modules/.lumaret-lock"
  fi
fi
