#!/bin/sh
# Installs what is missing, builds, and runs every test against a private
# sound server and X server that it starts and stops itself.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
jobs=$(nproc 2>/dev/null || echo 2)
scripts/with-test-env.sh --x11 ctest --test-dir build --output-on-failure -j "$jobs"
