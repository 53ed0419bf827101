#!/bin/sh
# Runs a command with a private sound server (PulseAudio with two null sinks)
# and, when asked with --x11, a private X server (Xvfb); with --wm as well, a
# window manager (openbox) on it. All are started here and stopped by their
# pids when the command ends, or when this script is interrupted.
#   scripts/with-test-env.sh [--x11 [--wm]] [--pipewire | --norewinds] COMMAND [ARG...]
# --pipewire: PipeWire with its pulse server instead of PulseAudio;
# --norewinds: PulseAudio's null sink with norewinds=1, which starts a new
# stream at once as a sound card does.
set -eu

want_x11=no
want_wm=no
server=pulse
while :; do
    case "${1:-}" in
    --x11) want_x11=yes ;;
    --wm) want_wm=yes ;;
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
if [ "$want_wm" = yes ] && [ "$want_x11" = no ]; then
    echo "with-test-env: --wm needs --x11" >&2
    exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/metronome-env.XXXXXX")
mkdir -m 700 "$root/run" "$root/home"
pulse_pid=""
x_pid=""
wm_pid=""
child=""

cleanup() {
    [ -n "$child" ] && kill "$child" 2>/dev/null || true
    # The tests may have restarted the server: its pid file names the one running.
    pulse_pid=$(cat "$root/run/pulse/pid" 2>/dev/null || true)
    [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
    wp_pid=$(cat "$root/run/wireplumber.pid" 2>/dev/null || true)
    [ -n "$wp_pid" ] && kill "$wp_pid" 2>/dev/null || true
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
    [ -n "$x_pid" ] && kill "$x_pid" 2>/dev/null || true
    # Give them a moment to go before their directory does.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        alive=no
        for p in $pulse_pid $wp_pid $wm_pid $x_pid; do
            kill -0 "$p" 2>/dev/null && alive=yes
        done
        [ "$alive" = no ] && break
        sleep 0.2
    done
    rm -rf "$root"
}
trap cleanup EXIT
trap 'trap - EXIT; cleanup; exit 130' INT
trap 'trap - EXIT; cleanup; exit 143' TERM

export XDG_RUNTIME_DIR="$root/run"
export HOME="$root/home"
export METRONOME_TEST_SINK=metronome_test
# A second null sink, where a test may move a stream.
export METRONOME_TEST_SINK2=metronome_test2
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
    for _ in $(seq 1 100); do
        [ -s "$root/display" ] && break
        kill -0 "$x_pid" 2>/dev/null || break
        sleep 0.1
    done
    exec 3>&-
    if [ ! -s "$root/display" ]; then
        echo "with-test-env: Xvfb did not report its display; its log:" >&2
        cat "$root/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$(cat "$root/display")"
fi

if [ "$want_wm" = yes ]; then
    # Ready once it runs its start-up command, which it does after taking
    # over the screen.
    openbox --sm-disable --startup "touch $root/wm-ready" >"$root/openbox.log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 1 100); do
        [ -e "$root/wm-ready" ] && break
        kill -0 "$wm_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -e "$root/wm-ready" ]; then
        echo "with-test-env: openbox did not start; its log:" >&2
        cat "$root/openbox.log" >&2
        exit 1
    fi
fi

# In the background, so that INT and TERM reach the traps above at once.
"$@" 0<&0 &
child=$!
set +e
wait "$child"
status=$?
set -e
child=""
exit $status
