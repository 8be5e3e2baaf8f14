# shellcheck shell=bash
# Sourced by run.sh: tells whether the desktop session offers a Secret Service for the program's
# keys, and how to start one when it does not.

# Returns 0 when a Secret Service answers; otherwise says how to start one (on standard error) and
# returns 1.
secret_service_check() {
  if ! timeout 5 dbus-send --session --dest=org.freedesktop.secrets --print-reply \
      /org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
    cat >&2 <<'MESSAGE'
run.sh: no Secret Service answers on this desktop session's D-Bus.
  Lumaret keeps its keys only in the system keyring, so it will show a start-up error.
  Start one inside your desktop session, for example GNOME Keyring (package gnome-keyring):
      gnome-keyring-daemon --start --components=secrets
  (on a session without a D-Bus session bus, start the session under dbus-run-session first),
  or use KeePassXC / KWallet with their Secret Service integration turned on.
  Or try `scripts/run.sh --profile NAME`, which brings its own private keyring session.
MESSAGE
    return 1
  fi
}
