#!/bin/sh
# Installs the Debian packages that are missing for building (and, with
# --test, for testing). Does nothing, quickly, when all are there.
#   scripts/setup-deps.sh [--test | --test-only-list | --windows-list]
set -eu

packages="cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libsndfile1-dev portaudio19-dev
  libsamplerate0-dev libasound2-dev libasound2-plugins libpulse-dev libxcb1-dev qt6-translations-l10n"
# A private sound server, X server and window manager, GNOME's compositor
# and the accessibility bus, and what the tests drive them with; PipeWire's
# client library for the benchmark's study of its stream time (no daemon).
test_packages="pulseaudio pulseaudio-utils xvfb xauth xdotool imagemagick python3 python3-xlib desktop-file-utils appstream clang libclang-rt-14-dev clang-tidy clang-format git
  fonts-dejavu-core openbox mutter xwayland qt6-wayland dbus at-spi2-core python3-pyatspi python3-dbus
  libpipewire-0.3-dev"
# The Windows build (scripts/build-windows-deps.sh installs these): the
# cross compilers, Wine to run what they build, dpkg-dev for the sources.
windows_packages="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine dpkg-dev cmake ninja-build
  pkg-config python3 pulseaudio pulseaudio-utils"
if [ "${1:-}" = "--windows-list" ]; then
    echo $windows_packages
    exit 0
fi
if [ "${1:-}" = "--test-only-list" ]; then
    echo $test_packages
    exit 0
fi
if [ "${1:-}" = "--test" ]; then
    packages="$packages $test_packages"
    if dpkg-query -W -f='${Status}' pipewire-pulse 2>/dev/null | grep -q "ok installed" &&
        ! command -v pulseaudio >/dev/null; then
        echo "The tests start a private PulseAudio daemon; installing it here would replace" >&2
        echo "this desktop's pipewire-pulse. Run them on a machine without it." >&2
        exit 1
    fi
    # A private PipeWire for the tests too. Its packages enable PipeWire's
    # user services, which would take the sound socket from a desktop's
    # PulseAudio at its next login: only where that cannot happen (already
    # installed, or root without a desktop or user session, as on CI).
    pipewire_packages="pipewire pipewire-pulse pipewire-bin libspa-0.2-modules wireplumber"
    if dpkg-query -W -f='${Status}' pipewire-bin 2>/dev/null | grep -q "ok installed"; then
        packages="$packages $pipewire_packages"
    elif [ "$(id -u)" -eq 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${XDG_SESSION_TYPE:-}" ] &&
        [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! ls /run/user/*/bus >/dev/null 2>&1; then
        packages="$packages $pipewire_packages"
    else
        echo "Not installing PipeWire: its user services would compete with this desktop's sound server" >&2
        echo "at the next login. The tests on PipeWire are skipped here." >&2
    fi
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
