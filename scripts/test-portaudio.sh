#!/bin/sh
# The build without libpulse, as a Windows or macOS build is: PortAudio its
# only output, here through ALSA's pulse plugin (libasound2-plugins) to the
# private PulseAudio of scripts/with-test-env.sh. Builds it in
# build-portaudio and runs its program and sound-server tests, which check
# PortAudio's own figures where it cannot meet the server output's
# (METRONOME_TEST_OUTPUT, set by the build's tests).
#   scripts/test-portaudio.sh [CTEST_ARG...]
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
plugin="$(pkg-config --variable=libdir alsa)/alsa-lib/libasound_module_pcm_pulse.so"
if [ ! -e "$plugin" ]; then
    echo "test-portaudio: ALSA's pulse plugin is missing: install libasound2-plugins" >&2
    exit 1
fi
cmake -S . -B build-portaudio -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_PULSE=OFF >/dev/null
cmake --build build-portaudio
# Without libpulse means the program never links it (the ALSA plugin loads
# it at run time, as any ALSA program's would).
if ldd build-portaudio/bin/metronome | grep -q 'libpulse'; then
    echo "test-portaudio: the build without libpulse links it:" >&2
    ldd build-portaudio/bin/metronome | grep 'libpulse' >&2
    exit 1
fi
scripts/with-test-env.sh --x11 ctest --test-dir build-portaudio -L server --repeat until-pass:2 \
    --output-on-failure -j "$jobs" "$@"
