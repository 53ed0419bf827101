#!/bin/sh
# Installs what is missing, builds, and runs every test against a private
# sound server and X server that it starts and stops itself: first the
# normal build (its sound-server tests also on PipeWire and on a null sink
# without rewinds), then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the engine's tests under ThreadSanitizer, then a
# bounded run of each fuzz target.
# clang-tidy findings in the program's own code fail it too, and so does a
# program build that needs a tool only the tests install.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
# The tests drive real servers on a machine whose load is not ours: one
# that fails runs once more, and one that fails twice fails the run.
again="--repeat until-pass:2"

# The run command's build, afresh, where the test-only tools cannot be found.
rm -rf build-notest
scripts/without-test-tools.sh scripts/build-program.sh build-notest
rm -rf build-notest

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
scripts/tidy.sh build
scripts/with-test-env.sh --x11 ctest --test-dir build $again --output-on-failure -j "$jobs"
# The sound-server tests again on the other servers a user meets: a null sink
# that starts streams at once, and PipeWire where it may be installed.
scripts/with-test-env.sh --x11 --norewinds ctest --test-dir build -L server $again --output-on-failure -j "$jobs"
if command -v wireplumber >/dev/null; then
    scripts/with-test-env.sh --x11 --pipewire ctest --test-dir build -L server $again --output-on-failure -j "$jobs"
else
    echo "Skipping the tests on PipeWire: not installed here (see scripts/setup-deps.sh --test)." >&2
fi

CXX=g++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMETRONOME_SANITIZE=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    scripts/with-test-env.sh --x11 ctest --test-dir build-asan $again --output-on-failure -j "$jobs"

# The engine's tests with the UI and callback threads really concurrent,
# under ThreadSanitizer.
CXX=g++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_TSAN=ON >/dev/null
cmake --build build-tsan --target tst_engine_grid tst_engine_takeback tst_engine_streams tst_engine_sounds
TSAN_OPTIONS=halt_on_error=1:suppressions=$PWD/tests/tsan.supp \
    ctest --test-dir build-tsan -R '^tst_engine_' --output-on-failure -j "$jobs"

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMETRONOME_FUZZ=ON -DMETRONOME_SANITIZE=ON -DFUZZ_SECONDS=30 >/dev/null
cmake --build build-fuzz
ctest --test-dir build-fuzz --output-on-failure -j 2
