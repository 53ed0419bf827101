#!/bin/sh
# Runs a command with a private sound server (PulseAudio with a null sink)
# and, when asked with --x11, a private X server (Xvfb). Both are started
# here and stopped by their pids when the command ends.
#   scripts/with-test-env.sh [--x11] [--pipewire | --norewinds] COMMAND [ARG...]
# --pipewire: PipeWire with its pulse server instead of PulseAudio;
# --norewinds: PulseAudio's null sink with norewinds=1, which starts a new
# stream at once as a sound card does.
set -eu

want_x11=no
server=pulse
while :; do
    case "${1:-}" in
    --x11) want_x11=yes ;;
    --pipewire) server=pipewire ;;
    --norewinds) export METRONOME_TEST_SINK_ARGS="norewinds=1" ;;
    *) break ;;
    esac
    shift
done
if [ "$server" = pipewire ] && ! command -v wireplumber >/dev/null; then
    echo "PipeWire is not installed here (scripts/setup-deps.sh --test says when it is safe to)" >&2
    exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/metronome-env.XXXXXX")
mkdir -m 700 "$root/run" "$root/home"
pulse_pid=""
x_pid=""

cleanup() {
    # The tests may have restarted the server: its pid file names the one running.
    pulse_pid=$(cat "$root/run/pulse/pid" 2>/dev/null || true)
    [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
    wp_pid=$(cat "$root/run/wireplumber.pid" 2>/dev/null || true)
    [ -n "$wp_pid" ] && kill "$wp_pid" 2>/dev/null || true
    [ -n "$x_pid" ] && kill "$x_pid" 2>/dev/null || true
    # Give them a moment to go before their directory does.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        { [ -n "$pulse_pid" ] && kill -0 "$pulse_pid" 2>/dev/null; } ||
            { [ -n "$x_pid" ] && kill -0 "$x_pid" 2>/dev/null; } || break
        sleep 0.2
    done
    rm -rf "$root"
}
trap cleanup EXIT INT TERM

export XDG_RUNTIME_DIR="$root/run"
export HOME="$root/home"
export METRONOME_TEST_SINK=metronome_test
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
# Keep the private server to itself: no autospawn of another one.
mkdir -p "$HOME/.config/pulse"
echo "autospawn = no" > "$HOME/.config/pulse/client.conf"

export METRONOME_TEST_PULSE_START="$(cd "$(dirname "$0")" && pwd)/test-$server.sh"
"$METRONOME_TEST_PULSE_START"

if [ "$want_x11" = yes ]; then
    exec 3>"$root/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
    x_pid=$!
    for _ in $(seq 1 50); do
        [ -s "$root/display" ] && break
        sleep 0.1
    done
    exec 3>&-
    export DISPLAY=":$(cat "$root/display")"
fi

set +e
"$@"
status=$?
set -e
exit $status
