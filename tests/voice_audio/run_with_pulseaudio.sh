#!/bin/sh
# Runs the real-audio test program three times:
#  1. against a private PulseAudio: a null sink for playback, a pipe source (fed by the test
#     through the FIFO the source makes) as the microphone, and a second microphone playing a
#     steady tone of its own (the kind scripts/run.sh gives a profile);
#  2. against the same server with the tone source as the default input (Qt takes the default
#     input when the program starts and does not follow a later change);
#  3. with no sound server at all.
# The server is started here, in a private runtime folder, and stopped here by its PID.
set -u
test_program=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaret-pulse.XXXXXX") || exit 1
pulse=""
cleanup() {
    if [ -n "$pulse" ]; then
        kill -CONT "$pulse" 2>/dev/null # in case a test left it held
        kill "$pulse" 2>/dev/null
        wait "$pulse" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$work/runtime" "$work/home" "$work/state"
chmod 700 "$work/runtime"
printf 'autospawn = no\n' > "$work/client.conf"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
export PULSE_RUNTIME_PATH="$work/runtime/pulse" PULSE_STATE_PATH="$work/state"
export PULSE_CLIENTCONFIG="$work/client.conf" PULSE_SERVER="unix:$work/runtime/pulse/native"
export LUMARET_TEST_MIC_FIFO="$work/mic"

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$work/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=nullsink" \
    --load="module-pipe-source source_name=mic file=$work/mic format=s16le rate=16000 channels=1" \
    --load="module-sine-source source_name=tone frequency=440 rate=16000" &
pulse=$!
# A test holds the server still for a moment (SIGSTOP, then SIGCONT) to have audio in flight.
export LUMARET_TEST_PULSE_PID="$pulse"

tries=0
until pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$pulse" 2>/dev/null; then
        echo "the private PulseAudio server did not start; its log:" >&2
        cat "$work/pulse.log" >&2 2>/dev/null
        exit 1
    fi
    sleep 0.1
done
if ! pactl set-default-source mic || ! pactl set-default-sink nullsink; then
    echo "the private PulseAudio server has no test devices; its log:" >&2
    cat "$work/pulse.log" >&2 2>/dev/null
    exit 1
fi

"$test_program" --gtest_filter='-*WithoutSoundServer*:*ToneSource*' "$@"
server_status=$?

if pactl set-default-source tone; then
    LUMARET_EXPECT_TONE_SOURCE=1 "$test_program" --gtest_filter='*ToneSource*' "$@"
    tone_status=$?
else
    echo "the private PulseAudio server has no tone source" >&2
    tone_status=1
fi

# Once more with no sound server at all: both directions must fail with their messages.
mkdir -p "$work/bare-runtime"
chmod 700 "$work/bare-runtime"
XDG_RUNTIME_DIR="$work/bare-runtime" PULSE_RUNTIME_PATH="$work/bare-runtime/pulse" \
PULSE_SERVER="unix:$work/no-server" LUMARET_EXPECT_NO_SOUND_SERVER=1 \
    "$test_program" --gtest_filter='*WithoutSoundServer*' "$@"
bare_status=$?

[ "$server_status" -eq 0 ] && [ "$tone_status" -eq 0 ] && [ "$bare_status" -eq 0 ]
