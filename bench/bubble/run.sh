#!/usr/bin/env bash
# Runs the message bubble benchmark (lumaret_bubble_bench) on a private X display from xvfb-run -a
# with Qt's default platform plugin and scene graph renderer, as the desktop program gets them (the
# view tests and the screenshot tool use the software renderer instead). Set QT_QUICK_BACKEND=software
# to measure under that one.
#
#   bench/bubble/run.sh [BUILD-FOLDER] [benchmark options…]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
shift || true
driver="$build/bench/bubble/lumaret_bubble_bench"
[ -x "$driver" ] || { echo "run.sh: build the target lumaret_bubble_bench first" >&2; exit 1; }
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x1024x24" "$driver" "$@"
