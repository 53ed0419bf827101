#!/bin/sh
# Runs a command on a desktop of its own, as its users have them:
#   scripts/with-desktop.sh openbox|xwayland|wayland COMMAND [ARG...]
# openbox: Xvfb with openbox; xwayland: GNOME's compositor (mutter, headless,
# one 1280x1024 monitor) with its X server, the program on X11; wayland: the
# same compositor without X, the program on Wayland. Each has the private
# sound server and runtime folder of scripts/with-test-env.sh and a D-Bus
# session of its own, in which mutter's remote-desktop interface and the
# accessibility bus are found. The command learns the desktop from
# METRONOME_DESKTOP. All is ended by pid when the command ends.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

desktop=${1:-}
case "$desktop" in
openbox | xwayland | wayland) shift ;;
*)
    echo "usage: scripts/with-desktop.sh openbox|xwayland|wayland COMMAND [ARG...]" >&2
    exit 2
    ;;
esac

# First the sound server and runtime folder (and for openbox its X server),
# then this script again inside them.
if [ -z "${METRONOME_DESKTOP_INSIDE:-}" ]; then
    export METRONOME_DESKTOP_INSIDE=1
    # Nothing of the caller's desktop: the sound server would find a session
    # bus through its X display (and take its names from the next one's).
    unset DISPLAY XAUTHORITY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    if [ "$desktop" = openbox ]; then
        exec "$here/with-test-env.sh" --x11 --wm "$0" "$desktop" "$@"
    fi
    exec "$here/with-test-env.sh" "$0" "$desktop" "$@"
fi
unset METRONOME_DESKTOP_INSIDE
export METRONOME_DESKTOP="$desktop"

need() {
    command -v "$1" >/dev/null && return 0
    echo "with-desktop: $1 is missing; install $2 (scripts/setup-deps.sh --test)" >&2
    exit 1
}
need dbus-daemon dbus
run=$XDG_RUNTIME_DIR
dbus_pid=""
mutter_pid=""
child=""

cleanup() {
    [ -n "$child" ] && kill "$child" 2>/dev/null || true
    [ -n "$mutter_pid" ] && kill "$mutter_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        [ -n "$mutter_pid" ] && kill -0 "$mutter_pid" 2>/dev/null || break
        sleep 0.1
    done
    # What the bus started on demand (the accessibility bus) ends with it.
    [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'trap - EXIT; cleanup; exit 130' INT
trap 'trap - EXIT; cleanup; exit 143' TERM

# The command's own session bus.
exec 3>"$run/bus-address"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$run/bus" --print-address=3 \
    >"$run/dbus.log" 2>&1 &
dbus_pid=$!
exec 3>&-
for _ in $(seq 1 100); do
    [ -s "$run/bus-address" ] && break
    kill -0 "$dbus_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$run/bus-address" ]; then
    echo "with-desktop: the D-Bus session did not start; its log:" >&2
    cat "$run/dbus.log" >&2
    exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"

if [ "$desktop" != openbox ]; then
    need mutter mutter
    x11=""
    if [ "$desktop" = wayland ]; then
        x11=--no-x11
    else
        need Xwayland xwayland
        # mutter puts its X sockets there only if anyone may, as the system
        # makes it at boot; an Xvfb started first may have made it 1755.
        mkdir -p /tmp/.X11-unix
        if [ "$(stat -c %a /tmp/.X11-unix)" != 1777 ]; then
            chmod 1777 /tmp/.X11-unix 2>/dev/null || {
                echo "with-desktop: /tmp/.X11-unix must be mode 1777 for mutter's X server" >&2
                exit 1
            }
        fi
    fi
    mutter --headless --wayland $x11 --virtual-monitor 1280x1024 >"$run/../mutter.log" 2>&1 &
    mutter_pid=$!
    # Ready when its Wayland socket, its X server (whose lock file holds
    # mutter's pid; the lower display is the one for clients) and its
    # remote-desktop interface are there.
    ready=no
    for _ in $(seq 1 300); do
        kill -0 "$mutter_pid" 2>/dev/null || break
        if [ -S "$run/wayland-0" ] && dbus-send --session --print-reply --dest=org.freedesktop.DBus \
            /org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner \
            string:org.gnome.Mutter.RemoteDesktop >/dev/null 2>&1; then
            if [ "$desktop" = wayland ]; then
                ready=yes
                break
            fi
            n=$(grep -lx " *$mutter_pid" /tmp/.X*-lock 2>/dev/null | sed 's/.*\.X\([0-9]*\)-lock/\1/' | sort -n | head -1)
            auth=""
            for f in "$run"/.mutter-Xwaylandauth.*; do [ -f "$f" ] && auth=$f; done
            if [ -n "$n" ] && [ -n "$auth" ] && [ -S "/tmp/.X11-unix/X$n" ]; then
                export DISPLAY=":$n" XAUTHORITY="$auth"
                ready=yes
                break
            fi
        fi
        sleep 0.1
    done
    if [ "$ready" = no ]; then
        echo "with-desktop: mutter did not start ($desktop); its log:" >&2
        cat "$run/../mutter.log" >&2
        exit 1
    fi
    export WAYLAND_DISPLAY=wayland-0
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
