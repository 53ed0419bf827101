#!/bin/sh
# The engine on Windows: libsndfile, libsamplerate, PortAudio and the click
# player cross-built with mingw-w64, then the click player's test run under
# Wine (a private prefix in the build tree, no display) against the test
# rig's sound server. A missing tool fails and names its package.
#   scripts/test-windows.sh [BUILD_DIR]     (default: build-windows)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-windows}
started=$(date +%s)
prefix=$(scripts/build-windows-deps.sh "$build" | tail -n 1)
build=$(cd "$build" && pwd)

cmake -S . -B "$build/engine" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DMETRONOME_DEPS_PREFIX="$prefix" \
    -DMETRONOME_ENGINE_ONLY=ON >/dev/null
cmake --build "$build/engine" -j "${METRONOME_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Debian puts Wine's 64-bit loader here, not on the PATH.
wine=/usr/lib/wine/wine64
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# Nothing to install or ask about (no .NET, no HTML engine); sound through
# the PulseAudio driver alone: the ALSA one would probe cards there are not.
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv="
# The test writes the settings file in Windows-1252, the ANSI code page Wine
# takes from this locale.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot -i
    /usr/lib/wine/wineserver -w
fi

# As the other tests: one that fails runs once more (Wine's own audio
# threads are not ours to keep from a loaded machine).
wine_test() {
    METRONOME_WINE=$wine METRONOME_CLICKPLAY="$build/engine/bin/clickplay.exe" \
        scripts/with-test-env.sh python3 tests/clickplay_test.py -v
}
wine_test || {
    echo "test-windows: failed once; once more" >&2
    wine_test
}
echo "test-windows: $(($(date +%s) - started)) s" >&2
