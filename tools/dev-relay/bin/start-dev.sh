#!/usr/bin/env bash
# Runs the development relay in the foreground for trying the app by hand, on the ports the
# development build settings point at (service 8443, entry endpoint 8444, control 8445), with
# the keys the configure step made and its state kept in the build folder.
#   tools/dev-relay/bin/start-dev.sh [build-folder] [extra dev-relay.js options…]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
shift || true

if [ ! -d "$here/node_modules/ws" ]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi
keys="$build/dev-keys"
node "$here/bin/make-dev-keys.js" "$keys" >/dev/null
mkdir -p "$build/dev-relay"
exec node "$here/bin/dev-relay.js" --keys-dir "$keys" --host 127.0.0.1 \
  --port "${DEV_RELAY_PORT:-8443}" --entry-port "${DEV_RELAY_ENTRY_PORT:-8444}" \
  --control-port "${DEV_RELAY_CONTROL_PORT:-8445}" \
  --state "$build/dev-relay/dev-state.json" --log "$build/dev-relay/dev-requests.jsonl" \
  --runtime-file "$build/dev-relay/dev-runtime.json" "$@"
