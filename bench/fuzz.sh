#!/bin/sh
# The fuzz targets for longer than the test run: 10 minutes each by default.
#   bench/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMETRONOME_FUZZ=ON -DMETRONOME_SANITIZE=ON -DFUZZ_SECONDS="$seconds" >/dev/null
cmake --build build-fuzz
QT_QPA_PLATFORM=offscreen ctest --test-dir build-fuzz --output-on-failure -j 2 --timeout $((seconds + 300))
