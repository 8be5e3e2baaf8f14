# shellcheck shell=bash
# Sourced by run.sh: tells whether the desktop session offers a Secret Service for the program's
# keys, and how to start one when it does not. It only asks the session's bus, which starts nothing:
# a call to org.freedesktop.secrets itself would make the bus start GNOME Keyring, and a D-Bus
# client with no bus address would first start a bus of its own through X11 autolaunch (dbus-x11),
# both left running after the program, with a keyring password window on the way.

# Prints the session bus address the way D-Bus clients find it (the variable, then the user bus
# socket of a systemd session), without their last resort, autolaunch; prints nothing without one.
session_bus_address() {
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS"
  elif [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
    printf 'unix:path=%s\n' "$(dbus_address_escape "$XDG_RUNTIME_DIR/bus")"
  fi
}

# Escapes a value for a D-Bus address: bytes outside the few always allowed become %XX.
dbus_address_escape() {
  local LC_ALL=C value=$1 escaped="" char i
  for ((i = 0; i < ${#value}; i++)); do
    char=${value:i:1}
    case "$char" in
      [-0-9A-Za-z_/.\\*]) escaped+=$char ;;
      *) escaped+=$(printf '%%%02x' "'$char") ;;
    esac
  done
  printf '%s\n' "$escaped"
}

# bus_call ADDRESS METHOD [ARGUMENT…]: one call to the bus daemon itself.
bus_call() {
  timeout 5 dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "org.freedesktop.DBus.$2" "${@:3}" 2>/dev/null
}

# Returns 0 when a Secret Service runs on the session bus, or the bus starts one on demand (said on
# standard error, since it then keeps running in the session). Otherwise says how to start one and
# returns 1. Exports the bus address it found, for the program: without a bus it exports one that
# fails at once, so the program's own D-Bus clients (libsecret, Qt's accessibility bridge) do not
# autolaunch a bus either.
secret_service_check() {
  local address owner
  address=$(session_bus_address)
  if [ -z "$address" ]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-session-bus
    cat >&2 <<'MESSAGE'
run.sh: this desktop session has no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and
  there is no $XDG_RUNTIME_DIR/bus), so no Secret Service can answer.
  Lumaret keeps its keys only in the system keyring, so it will show a start-up error.
  Start a shell with a session bus and a keyring, for example GNOME Keyring (package gnome-keyring):
      dbus-run-session -- bash
      gnome-keyring-daemon --start --components=secrets
  and run scripts/run.sh in that shell; both stop when the shell exits.
  Or try `scripts/run.sh --profile NAME`, which brings its own private keyring session.
MESSAGE
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS=$address
  if ! owner=$(bus_call "$address" NameHasOwner string:org.freedesktop.secrets); then
    cat >&2 <<MESSAGE
run.sh: the session bus at $address does not answer.
  Lumaret keeps its keys only in the system keyring, so it will show a start-up error.
  Check DBUS_SESSION_BUS_ADDRESS, or try \`scripts/run.sh --profile NAME\`, which brings its own
  private D-Bus session and keyring.
MESSAGE
    return 1
  fi
  [[ "$owner" != *"boolean true"* ]] || return 0
  if bus_call "$address" ListActivatableNames | grep -qF '"org.freedesktop.secrets"'; then
    cat >&2 <<'MESSAGE'
run.sh: no Secret Service runs yet; the session bus starts one on first use, when Lumaret asks
  for its keys. It belongs to your session and keeps running after the program exits; GNOME
  Keyring may first open a window asking for the password of a new login keyring.
MESSAGE
    return 0
  fi
  cat >&2 <<'MESSAGE'
run.sh: no Secret Service answers on this desktop session's D-Bus.
  Lumaret keeps its keys only in the system keyring, so it will show a start-up error.
  Start one inside your desktop session, for example GNOME Keyring (package gnome-keyring):
      gnome-keyring-daemon --start --components=secrets
  or use KeePassXC / KWallet with their Secret Service integration turned on.
  Or try `scripts/run.sh --profile NAME`, which brings its own private keyring session.
MESSAGE
  return 1
}
