#!/bin/sh
# Runs the keychain test program twice, each time in a fresh home folder:
#  1. inside a private D-Bus session with its own gnome-keyring, unlocked with a throw-away
#     password (the real Secret Service round trip);
#  2. with no session bus at all (the store must fail clearly and write no file).
# Everything started here is stopped here.
set -u
test_program=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaret-keyring.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/session-home" "$work/bare-home" "$work/runtime"
chmod 700 "$work/runtime"

HOME="$work/session-home" XDG_DATA_HOME="$work/session-home/.local/share" \
XDG_CONFIG_HOME="$work/session-home/.config" XDG_CACHE_HOME="$work/session-home/.cache" \
XDG_RUNTIME_DIR="$work/runtime" KEYRING_PASSWORD="lumaret-test-$$" \
dbus-run-session -- sh "$(dirname "$0")/../../scripts/with-unlocked-keyring.sh" \
    "$test_program" --gtest_filter='-*WithoutSecretService*' "$@"
session_status=$?

env -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$work/bare-home" XDG_DATA_HOME="$work/bare-home/.local/share" \
    XDG_CONFIG_HOME="$work/bare-home/.config" XDG_CACHE_HOME="$work/bare-home/.cache" \
    XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    LUMARET_EXPECT_NO_SECRET_SERVICE=1 \
    "$test_program" --gtest_filter='*WithoutSecretService*' "$@"
bare_status=$?

[ "$session_status" -eq 0 ] && [ "$bare_status" -eq 0 ]
