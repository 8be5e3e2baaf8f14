#!/bin/sh
# Runs the accessibility-bus test program on a private X display inside a private D-Bus session;
# the accessibility bus and its registry start on demand there, as they do when a screen reader
# starts on a desktop. Exits 77 (skipped) only when no X server, session bus or accessibility bus
# is installed to start. Everything started here is stopped here.
set -u
test_program=$1
shift

for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
if [ ! -e /usr/share/dbus-1/services/org.a11y.Bus.service ]; then
  echo "skipped: no accessibility bus (at-spi2-core) is installed (scripts/install-deps.sh installs it)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaret-atspi.XXXXXX") || exit 1
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

# The server takes a free display number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
while [ ! -s "$work/display" ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    cat "$work/xvfb.log"
    echo "Xvfb did not start"
    exit 1
  fi
  sleep 0.05
done

HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" \
XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software \
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
dbus-run-session -- "$test_program" "$@"
