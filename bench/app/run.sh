#!/usr/bin/env bash
# Runs the start-up and memory benchmark of the desktop program (lumaret_app_bench) with what the
# program needs around it, all private to this run and on loopback only:
#  - the development relay on random loopback ports, with the build's development keys;
#  - a fresh profile (data, config and runtime folders) in a temporary folder; the cache folder
#    (font, shader and plugin caches) is kept in the build folder, as a user's would be;
#  - its own D-Bus session with a gnome-keyring unlocked by a throw-away password;
#  - its own X display from xvfb-run -a.
# Both programs run on that display with Qt's default platform plugin and renderer for it; set
# QT_QUICK_BACKEND=software (or any other Qt variable) to measure both under another one.
#
#   bench/app/run.sh [BUILD-FOLDER] [benchmark options…]
# LUMARET_BENCH_OUTPUT=DIR keeps the programs' own output and their memory maps (smaps) at each
# measured screen there; LUMARET_BENCH_WRAPPER (e.g. "gdb -batch -ex run -ex bt --args") runs the
# driver under a debugger.
# Everything started here is stopped here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
shift || true
build=$(cd "$build" && pwd)
driver="$build/bench/app/lumaret_app_bench"
[ -x "$driver" ] || { echo "run.sh: build the target lumaret_app_bench first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaret-app-bench.XXXXXX")
relay_runtime="$work/relay.json"
cleanup() {
  node "$repo/tools/dev-relay/bin/fixture.js" stop --runtime "$relay_runtime" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
node "$repo/tools/dev-relay/bin/fixture.js" start --runtime "$relay_runtime" --keys "$build/dev-keys" >/dev/null

mkdir -p "$work"/{data,config,runtime,output} "$build/bench-app-cache"
chmod 700 "$work/runtime"
# Program output (Qt's own messages, if any) goes here, for looking into a failed run.
output=${LUMARET_BENCH_OUTPUT:-$work/output}

env -u DBUS_SESSION_BUS_ADDRESS -u http_proxy -u https_proxy -u all_proxy -u HTTP_PROXY -u HTTPS_PROXY \
  -u ALL_PROXY -u no_proxy \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
  XDG_CACHE_HOME="$build/bench-app-cache" LUMARET_DEV_RELAY_RUNTIME="$relay_runtime" \
  LUMARET_BENCH_OUTPUT="$output" KEYRING_PASSWORD="lumaret-bench-$$" \
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- sh "$repo/scripts/with-unlocked-keyring.sh" \
    ${LUMARET_BENCH_WRAPPER:-} "$driver" "$@"
