#!/bin/sh
# Configures and builds the program alone, without its tests, into BUILD_DIR:
# what the run command builds, and what the test command builds again where
# the test tools cannot be seen.
#   scripts/build-program.sh BUILD_DIR
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$1"
