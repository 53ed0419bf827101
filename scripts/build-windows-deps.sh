#!/bin/sh
# Builds libsndfile, libsamplerate and PortAudio for 64-bit Windows from
# Debian's own source packages, as static libraries, into BUILD_DIR/deps/prefix.
# Installs what it needs first (the mingw-w64 compilers, Wine for the tests,
# dpkg-dev for the sources): as root, or through sudo. The sources and each
# library's build are kept in BUILD_DIR/deps, so a second run only checks.
#   scripts/build-windows-deps.sh [BUILD_DIR]     (default: build-windows)
set -eu
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
deps="$build/deps"
src="$deps/src"
prefix="$deps/prefix"
jobs=${METRONOME_JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The compilers and Wine; what the sources need to unpack and build.
packages=$(scripts/setup-deps.sh --windows-list)
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing" >&2
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
need() { # COMMAND PACKAGE
    if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then
        echo "build-windows-deps: $1 is missing (Debian package $2)" >&2
        exit 1
    fi
}
need x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need /usr/lib/wine/wine64 wine64
need dpkg-source dpkg-dev
need cmake cmake
need ninja ninja-build
need pkg-config pkg-config

# Source entries made from the machine's own Debian entries, in a file of
# their own; written again only when those change.
sources_entry() {
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -n 's/^Types:.*/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources
    elif [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list
    fi
}
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    entry=/etc/apt/sources.list.d/metronome-src.sources
else
    entry=/etc/apt/sources.list.d/metronome-src.list
fi
wanted=$(sources_entry)
if [ -z "$wanted" ]; then
    echo "build-windows-deps: no Debian source entry to make a deb-src line from" >&2
    echo "(neither /etc/apt/sources.list.d/debian.sources nor deb lines in /etc/apt/sources.list)" >&2
    exit 1
fi
if [ "$(cat "$entry" 2>/dev/null || true)" != "$wanted" ]; then
    printf '%s\n' "$wanted" | $sudo tee "$entry" >/dev/null
    $sudo apt-get update -qq
elif ! apt-cache showsrc libsndfile 2>/dev/null | grep -q '^Package:'; then
    $sudo apt-get update -qq
fi

toolchain="$top/cmake/mingw-w64.cmake"
mkdir -p "$src" "$prefix"

# SOURCE_PACKAGE DIR_GLOB CMAKE_ARGS...: fetched once, built once per version.
build_one() {
    pkg=$1
    glob=$2
    shift 2
    dir=$(cd "$src" && ls -d $glob 2>/dev/null | head -n 1 || true)
    if [ -z "$dir" ]; then
        echo "Fetching the source of $pkg" >&2
        (cd "$src" && apt-get source -qq "$pkg" >/dev/null)
        dir=$(cd "$src" && ls -d $glob | head -n 1)
    fi
    stamp="$deps/$dir.built"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$*" ]; then
        return
    fi
    echo "Building $dir for Windows" >&2
    rm -rf "$deps/build-$dir"
    cmake -S "$src/$dir" -B "$deps/build-$dir" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
        -DBUILD_TESTING=OFF "$@" >"$deps/build-$dir.log" 2>&1 ||
        { tail -n 30 "$deps/build-$dir.log" >&2; exit 1; }
    cmake --build "$deps/build-$dir" -j "$jobs" >>"$deps/build-$dir.log" 2>&1 &&
        cmake --install "$deps/build-$dir" >>"$deps/build-$dir.log" 2>&1 ||
        { tail -n 30 "$deps/build-$dir.log" >&2; exit 1; }
    printf '%s' "$*" >"$stamp"
}

# WAV, AIFF and the other formats of its own; no external codecs.
build_one libsndfile 'libsndfile-[0-9]*' -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
    -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF -DINSTALL_PKGCONFIG_MODULE=ON
build_one libsamplerate 'libsamplerate-[0-9]*' -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON
# PortAudio 19.6's CMake build leaves WASAPI out with MinGW and targets
# Windows XP: WASAPI (Vista on) is put back, on the compiler's own headers.
pa_src=$(cd "$src" && ls -d portaudio19-[0-9]* 2>/dev/null | head -n 1 || true)
if [ -z "$pa_src" ]; then
    (cd "$src" && apt-get source -qq portaudio19 >/dev/null)
    pa_src=$(cd "$src" && ls -d portaudio19-[0-9]* | head -n 1)
fi
sed -i -e 's/^    SET(PA_USE_WASAPI OFF)$/    OPTION(PA_USE_WASAPI "Enable support for WASAPI" ON)/' \
    -e 's/_WIN32_WINNT=0x0501 WINVER=0x0501/_WIN32_WINNT=0x0601 WINVER=0x0601/' \
    -e '/src\/hostapi\/wasapi\/mingw-include)$/d' "$src/$pa_src/CMakeLists.txt"
sed -i -e 's/^#if defined(_MSC_VER) && (_MSC_VER >= 1400)$/#if (defined(_MSC_VER) \&\& (_MSC_VER >= 1400)) || defined(__MINGW64_VERSION_MAJOR)/' \
    -e 's/#include <Avrt.h>/#include <avrt.h>/' -e 's/#include <Audioclient.h>/#include <audioclient.h>/' \
    -e 's/#include <functiondiscoverykeys.h>/#include <functiondiscoverykeys_devpkey.h>/' \
    "$src/$pa_src/src/hostapi/wasapi/pa_win_wasapi.c"
# WASAPI and WinMM only.
build_one portaudio19 'portaudio19-[0-9]*' -DPA_BUILD_SHARED=OFF -DPA_BUILD_STATIC=ON \
    -DPA_USE_WASAPI=ON -DPA_USE_WMME=ON -DPA_USE_DS=OFF -DPA_USE_WDMKS=OFF -DPA_USE_WDMKS_DEVICE_INFO=OFF \
    -DPA_USE_ASIO=OFF -DPA_USE_JACK=OFF -DPA_BUILD_EXAMPLES=OFF -DPA_BUILD_TESTS=OFF -DMETRONOME_PA_PATCH=wasapi1
# Its build installs only the DLL: the static library in its place, with the
# system libraries it needs.
pa_build=$(ls -d "$deps"/build-portaudio19-* | head -n 1)
cp "$pa_build/libportaudio_static.a" "$prefix/lib/libportaudio.a"
rm -f "$prefix/lib/libportaudio.dll" "$prefix/lib/libportaudio.dll.a"
sed -i 's/^Libs:.*/Libs: -L${libdir} -lportaudio -lwinmm -lole32 -luuid/' "$prefix/lib/pkgconfig/portaudio-2.0.pc"
echo "$prefix"
