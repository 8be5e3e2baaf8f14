#!/usr/bin/env bash
# Installs what is missing, builds the program and opens its window.
#
#   scripts/run.sh [--profile NAME [--test-microphone]] [-- program arguments…]
#
# When the build's default service address is on this machine (127.0.0.1, localhost, ::1) and
# nothing answers there, the development relay is started in the background and left running,
# so further profiles use the same one.
#
# Without --profile the program runs in the user's own desktop session and keyring; the script
# only asks the session's bus whether a Secret Service runs there (or would be started by it), and
# says how to start one when none would. With --profile NAME it runs as a further member on the
# same machine: its own data, cache, config and runtime folders under $LUMARET_PROFILES_DIR/NAME
# (default ~/.local/share/lumaret-profiles/NAME) and its own D-Bus session with its own unlocked
# gnome-keyring, so two members can be tried side by side. --test-microphone gives that profile a
# private sound server whose microphone is a steady 440 Hz tone and whose speaker is silent, so
# voice messages can be tried without sound hardware.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

usage() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

profile=""
test_microphone=0
program_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --profile)
      [ $# -ge 2 ] || { echo "run.sh: --profile needs a name" >&2; exit 2; }
      profile=$2
      shift 2
      ;;
    --profile=*)
      profile=${1#--profile=}
      shift
      ;;
    --test-microphone)
      test_microphone=1
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    --)
      shift
      program_args=("$@")
      break
      ;;
    *)
      echo "run.sh: unknown argument '$1' (see --help)" >&2
      exit 2
      ;;
  esac
done
if [ "$test_microphone" = 1 ] && [ -z "$profile" ]; then
  echo "run.sh: --test-microphone needs --profile (your own session keeps its own sound devices)" >&2
  exit 2
fi
if [ -n "$profile" ] && ! [[ "$profile" =~ ^[A-Za-z0-9_-]{1,64}$ ]]; then
  echo "run.sh: a profile name uses only letters, digits, '-' and '_'" >&2
  exit 2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Run it from a desktop session (or under xvfb-run -a for a virtual X display)." >&2
  exit 1
fi

bash scripts/install-deps.sh

build_dir=${LUMARET_BUILD_DIR:-build}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# Configured whenever the build files are missing: a first configure that failed leaves a cache
# without them, and the next start must try again rather than fail to build. Once they exist, the
# build itself re-runs CMake when a CMakeLists.txt or a globbed folder changed. A folder that has a
# cache keeps its generator and settings; the configure output is shown only when it fails.
if [ ! -f "$build_dir/build.ninja" ] && [ ! -f "$build_dir/Makefile" ]; then
  configure_args=()
  [ -f "$build_dir/CMakeCache.txt" ] || configure_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  echo "run.sh: configuring the build in $build_dir"
  if ! cmake -S . -B "$build_dir" "${configure_args[@]}" >"$build_dir/run-configure.log" 2>&1; then
    cat "$build_dir/run-configure.log" >&2
    cat >&2 <<EOF
run.sh: configuring the build failed; its output is above and in $build_dir/run-configure.log.
        Fix the cause and run run.sh again: it configures again while the build files are missing.
        For a bad setting kept in $build_dir/CMakeCache.txt, remove that file to start afresh.
EOF
    exit 1
  fi
fi
# Only what running needs, the host program and the library it links, built incrementally: on an
# up-to-date tree this takes a fraction of a second.
cmake --build "$build_dir" --parallel "$(nproc)" --target lumaret_app
program="$build_dir/host/lumaret"

# --- development relay -----------------------------------------------------------------------

settings="$build_dir/generated/build_settings.h"
setting() { # prints the string value of one constant in the generated settings header
  sed -n "s/^.*constexpr const char\* $1 = \"\(.*\)\";\$/\1/p" "$settings"
}

# Splits an https URL into host and port ("[::1]:8443" and "localhost" forms included).
url_host_port() {
  local rest=${1#*://} hostport host port
  hostport=${rest%%/*}
  if [[ "$hostport" =~ ^\[([^]]+)\](:([0-9]+))?$ ]]; then
    host=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[3]}
  else
    host=${hostport%%:*}
    port=""
    [ "$host" = "$hostport" ] || port=${hostport##*:}
  fi
  [ -n "$port" ] || port=443
  printf '%s %s\n' "$host" "$port"
}

is_loopback() { [ "$1" = 127.0.0.1 ] || [ "$1" = localhost ] || [ "$1" = ::1 ]; }

# A TCP connection on loopback is enough to tell whether something listens there.
answers() { timeout 2 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

service_url=$(setting kDefaultServiceEndpoint)
read -r service_host service_port < <(url_host_port "$service_url")
if is_loopback "$service_host"; then
  relay_dir="$build_dir/dev-relay"
  mkdir -p "$relay_dir"
  # Two profiles launched at once must not both start a relay.
  exec 9>"$relay_dir/run-start.lock"
  flock 9
  if answers "$service_host" "$service_port"; then
    echo "run.sh: something already answers at $service_url; using it."
  else
    read -r entry_host entry_port < <(url_host_port "$(setting kEntryEndpoint)")
    is_loopback "$entry_host" || entry_port=$((service_port + 1))
    relay_args=()
    access_code=$(setting kDefaultAccessCode)
    [ -z "$access_code" ] || relay_args+=(--access-code "$access_code")
    runtime_file="$relay_dir/dev-runtime.json"
    rm -f "$runtime_file"
    # setsid: the relay outlives this script and a Ctrl-C in its terminal, for other profiles.
    DEV_RELAY_PORT=$service_port DEV_RELAY_ENTRY_PORT=$entry_port \
      DEV_RELAY_CONTROL_PORT=${DEV_RELAY_CONTROL_PORT:-$((service_port + 2))} \
      setsid bash tools/dev-relay/bin/start-dev.sh "$build_dir" "${relay_args[@]}" \
      </dev/null >"$relay_dir/run-output.txt" 2>&1 9>&- &
    relay_pid=$!
    tries=0
    until answers "$service_host" "$service_port"; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ] || ! kill -0 "$relay_pid" 2>/dev/null; then
        echo "run.sh: the development relay did not start; its output:" >&2
        cat "$relay_dir/run-output.txt" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "run.sh: started the development relay at $service_url in the background (PID $relay_pid)."
    echo "        It keeps running for further profiles; output in $relay_dir/run-output.txt."
    echo "        Stop it with: kill $relay_pid"
  fi
  exec 9>&-
fi

# --- the program -----------------------------------------------------------------------------

if [ -z "$profile" ]; then
  # shellcheck source=secret-service-check.sh
  source scripts/secret-service-check.sh
  secret_service_check || true
  exec "$program" "${program_args[@]}"
fi

profiles_root=${LUMARET_PROFILES_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/lumaret-profiles}
profile_dir="$profiles_root/$profile"
mkdir -p "$profile_dir"/{data,cache,config,runtime}
chmod 700 "$profile_dir" "$profile_dir/runtime"

# The profile's keyring is unlocked with a password generated once and kept next to it (0600).
# That is acceptable only because a profile is a throw-away development identity for trying the
# program side by side; a real user's keys live in their desktop keyring, unlocked at login.
password_file="$profile_dir/keyring-password"
if [ ! -s "$password_file" ]; then
  (umask 077 && head -c 24 /dev/urandom | base64 >"$password_file")
fi
chmod 600 "$password_file"

# The session's own runtime folder holds the Wayland socket and the sound server; point at them
# explicitly, since the profile gets a runtime folder of its own.
user_runtime=${XDG_RUNTIME_DIR:-}
if [ -n "${WAYLAND_DISPLAY:-}" ] && [[ "$WAYLAND_DISPLAY" != /* ]] && [ -n "$user_runtime" ]; then
  export WAYLAND_DISPLAY="$user_runtime/$WAYLAND_DISPLAY"
fi
if [ "$test_microphone" = 0 ] && [ -n "$user_runtime" ] && [ -S "$user_runtime/pulse/native" ] &&
    [ -z "${PULSE_SERVER:-}" ]; then
  export PULSE_SERVER="unix:$user_runtime/pulse/native"
fi

echo "run.sh: profile '$profile' in $profile_dir (own D-Bus session and keyring)."
export XDG_DATA_HOME="$profile_dir/data" XDG_CACHE_HOME="$profile_dir/cache"
export XDG_CONFIG_HOME="$profile_dir/config" XDG_RUNTIME_DIR="$profile_dir/runtime"
unset DBUS_SESSION_BUS_ADDRESS
# shellcheck disable=SC2016 # the inner script expands its own variables
exec dbus-run-session -- bash -c '
  password_file=$1 program=$2 test_microphone=$3 sound_dir=$4
  shift 4
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$password_file" >/dev/null 2>&1 &
  keyring=$!
  sound=""
  trap "kill $keyring \$sound 2>/dev/null" EXIT
  if [ "$test_microphone" = 1 ]; then
    # The same kind of private PulseAudio the audio tests start: a null sink as the speaker, a
    # sine source as the microphone; it lives exactly as long as this profile session.
    mkdir -p "$sound_dir/state"
    chmod 700 "$sound_dir"
    printf "autospawn = no\n" >"$sound_dir/client.conf"
    export PULSE_RUNTIME_PATH="$sound_dir" PULSE_STATE_PATH="$sound_dir/state"
    export PULSE_CLIENTCONFIG="$sound_dir/client.conf" PULSE_SERVER="unix:$sound_dir/native"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      --log-target=file:"$sound_dir/log" \
      --load="module-native-protocol-unix socket=$sound_dir/native" \
      --load="module-null-sink sink_name=speaker" \
      --load="module-sine-source source_name=tone frequency=440" &
    sound=$!
    tries=0
    until pactl info >/dev/null 2>&1; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ] || ! kill -0 "$sound" 2>/dev/null; then
        echo "run.sh: the test sound server did not start; its log:" >&2
        cat "$sound_dir/log" >&2 2>/dev/null
        exit 1
      fi
      sleep 0.05
    done
    pactl set-default-source tone && pactl set-default-sink speaker || exit 1
    echo "run.sh: test microphone: a 440 Hz tone (private sound server in $sound_dir)."
  fi
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$keyring" 2>/dev/null; then
      echo "run.sh: gnome-keyring-daemon of the profile did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  "$program" "$@"
' profile-session "$password_file" "$program" "$test_microphone" "$profile_dir/runtime/test-sound" \
  "${program_args[@]}"
