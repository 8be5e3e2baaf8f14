#!/bin/sh
# Runs a command beside a GNOME Keyring of its own, unlocked with $KEYRING_PASSWORD, in the current
# D-Bus session (start it under dbus-run-session), and stops the keyring afterwards. The command's
# exit status is the script's.
#
# Without a session bus it refuses: the keyring and dbus-send would each start one through X11
# autolaunch, and that bus would outlive the command.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    echo "with-unlocked-keyring.sh: no D-Bus session bus; run it under dbus-run-session" >&2
    exit 2
fi
printf %s "$KEYRING_PASSWORD" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$keyring" 2>/dev/null; then
        echo "gnome-keyring-daemon did not start" >&2
        kill "$keyring" 2>/dev/null
        exit 1
    fi
    sleep 0.1
done
"$@"
status=$?
kill "$keyring" 2>/dev/null
wait "$keyring" 2>/dev/null
exit "$status"
