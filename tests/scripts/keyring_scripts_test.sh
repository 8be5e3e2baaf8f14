#!/usr/bin/env bash
# Runs the keyring scripts in desktop sessions of several kinds, on an X display of its own, and
# checks what they report and that they start nothing that outlives them: on a session with no
# bus, a D-Bus client starts one by X11 autolaunch (dbus-x11), and a bus started so goes on to
# start GNOME Keyring, all of them left running, with a keyring password window on the way.
#
#   keyring_scripts_test.sh SCRIPTS_DIR
set -u
scripts_dir=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaret-keyring-scripts.XXXXXX") || exit 1
# The checks run with this in their environment, and processes inherit it: a process left behind
# is found by it, never by name, since other sessions on the machine run the same programs.
mark="LUMARET_KEYRING_SCRIPTS_TEST=$work"
helpers=() # PIDs of the display, the buses and the keyring this test starts itself
declare -A reported=() # marked processes already blamed on a case, which may take a while to end

marked_processes() {
  local file pid
  while read -r file; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [ -n "${reported[$pid]:-}" ] || printf '%s ' "$pid"
  done < <(grep -lzxF -- "$mark" /proc/[0-9]*/environ 2>/dev/null)
}
cleanup() {
  local pids
  reported=()
  pids=$(marked_processes)
  # shellcheck disable=SC2086 # a list of PIDs
  [ -z "$pids" ] || kill $pids 2>/dev/null
  [ "${#helpers[@]}" -eq 0 ] || kill "${helpers[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# An X display of its own: -displayfd picks a free number and writes it once the server is ready.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
helpers+=($!)
read -r -t 60 display <"$work/display"
if [ -z "${display:-}" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

# start_bus NAME LISTEN SERVICE_DIR: a private session bus that activates services from
# SERVICE_DIR only; sets bus_address once it accepts connections.
start_bus() {
  local config=$work/$1.conf
  mkdir -p "$3"
  cat >"$config" <<CONFIG
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$2</listen>
  <servicedir>$3</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONFIG
  mkfifo "$work/$1.address"
  dbus-daemon --nofork --config-file="$config" --print-address=3 3>"$work/$1.address" \
    2>>"$work/buses.log" &
  helpers+=($!)
  bus_address=""
  read -r -t 60 bus_address <"$work/$1.address"
  if [ -z "$bus_address" ]; then
    echo "the private bus '$1' did not start" >&2
    exit 1
  fi
}

mkdir -p "$work/empty-runtime" "$work/user-runtime"
chmod 700 "$work/empty-runtime" "$work/user-runtime"

start_bus plain "unix:tmpdir=$work" "$work/no-services"
plain_bus=$bus_address

# A bus that would start a Secret Service on demand; the stand-in only leaves a trace.
start_bus activating "unix:tmpdir=$work" "$work/services"
activating_bus=$bus_address
cat >"$work/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/usr/bin/touch $work/activated
SERVICE

# The user bus of a systemd session: a socket in the runtime folder, with no address variable set,
# and GNOME Keyring running on it.
start_bus user "unix:path=$work/user-runtime/bus" "$work/no-services"
user_bus=$bus_address
mkdir -p "$work/keyring-home"
HOME="$work/keyring-home" XDG_DATA_HOME="$work/keyring-home/data" \
  XDG_RUNTIME_DIR="$work/user-runtime" DBUS_SESSION_BUS_ADDRESS="$user_bus" \
  gnome-keyring-daemon --foreground --components=secrets </dev/null >"$work/keyring.log" 2>&1 &
helpers+=($!)
if ! gdbus wait --address "$user_bus" --timeout 60 org.freedesktop.secrets; then
  echo "gnome-keyring-daemon did not start:" >&2
  cat "$work/keyring.log" >&2
  exit 1
fi

# name | XDG_RUNTIME_DIR | DBUS_SESSION_BUS_ADDRESS ("-": unset) | check's status |
# text its standard error holds ("-": says nothing) | bus address the program gets ("-": any)
cases=(
  "no bus|$work/empty-runtime|-|1|dbus-run-session|-"
  "bus without a keyring|$work/empty-runtime|$plain_bus|1|gnome-keyring-daemon --start|$plain_bus"
  "bus address of a bus gone|$work/empty-runtime|unix:path=$work/gone|1|does not answer|unix:path=$work/gone"
  "keyring on the user bus|$work/user-runtime|-|0|-|unix:path=$work/user-runtime/bus"
  "keyring started on demand|$work/empty-runtime|$activating_bus|0|on first use|$activating_bus"
)

failures=0
# report NAME HOME: adds what every case forbids to its problems, then prints the case's outcome.
report() {
  local left pid
  left=$(marked_processes)
  if [ -n "$left" ]; then
    problems+=("processes were started and left running:")
    for pid in $left; do
      problems+=("    $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)")
      reported[$pid]=1
      kill "$pid" 2>/dev/null
    done
  fi
  [ ! -e "$2/.dbus" ] || problems+=("an autolaunched session bus was recorded in $2/.dbus")
  if [ -e "$work/activated" ]; then
    problems+=("the bus was asked to start the Secret Service")
    rm -f "$work/activated"
  fi
  if [ "${#problems[@]}" -gt 0 ]; then
    failures=$((failures + 1))
    echo "FAIL: $1" >&2
    printf '  %s\n' "${problems[@]}" >&2
    echo "  its standard error:" >&2
    sed 's/^/    /' "$work/err" >&2
  else
    echo "ok: $1"
  fi
}

for row in "${cases[@]}"; do
  IFS='|' read -r name runtime address want_status want_text want_address <<<"$row"
  home="$work/home-${name// /-}"
  mkdir -p "$home"
  bus_env=()
  [ "$address" = - ] || bus_env=("DBUS_SESSION_BUS_ADDRESS=$address")
  # After the check, two D-Bus clients stand in for the program, which inherits the environment
  # the check leaves: libdbus (Qt's accessibility bridge) and GDBus (libsecret).
  # shellcheck disable=SC2016 # the inner script expands its own variables
  env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY DISPLAY=":$display" HOME="$home" \
    XDG_RUNTIME_DIR="$runtime" "$mark" "${bus_env[@]}" bash -c '
      source "$1"
      secret_service_check
      echo "status=$?"
      echo "address=${DBUS_SESSION_BUS_ADDRESS-}"
      timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
      timeout 10 gdbus call --session --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId >/dev/null 2>&1
      exit 0
    ' check "$scripts_dir/secret-service-check.sh" >"$work/out" 2>"$work/err"

  problems=()
  status=$(sed -n 's/^status=//p' "$work/out")
  got_address=$(sed -n 's/^address=//p' "$work/out")
  [ "$status" = "$want_status" ] || problems+=("the check returned '$status', not $want_status")
  if [ "$want_text" = - ]; then
    [ ! -s "$work/err" ] || problems+=("the check said something where it should not")
  elif ! grep -qF -- "$want_text" "$work/err"; then
    problems+=("the check did not say '$want_text'")
  fi
  [ "$want_address" = - ] || [ "$got_address" = "$want_address" ] ||
    problems+=("the program would get the bus '$got_address', not '$want_address'")
  report "$name" "$home"
done

# The keyring wrapper of the tests and benchmarks belongs inside a private session: run without a
# bus, it must refuse rather than let the keyring and its own call autolaunch one.
name="keyring wrapper without a bus"
home="$work/home-wrapper"
mkdir -p "$home"
env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY DISPLAY=":$display" HOME="$home" \
  XDG_RUNTIME_DIR="$work/empty-runtime" KEYRING_PASSWORD=unused "$mark" \
  sh "$scripts_dir/with-unlocked-keyring.sh" touch "$work/wrapped-command-ran" >/dev/null 2>"$work/err"
status=$?
problems=()
[ "$status" -ne 0 ] || problems+=("the wrapper succeeded")
[ ! -e "$work/wrapped-command-ran" ] || problems+=("the wrapper ran its command")
grep -qF dbus-run-session "$work/err" || problems+=("the wrapper did not say 'dbus-run-session'")
report "$name" "$home"

[ "$failures" -eq 0 ]
