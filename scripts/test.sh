#!/bin/bash
# Installs what is missing, builds, and runs every test against private
# sound servers and X servers that the stages start and stop themselves: the
# normal build (its sound-server tests on PulseAudio, on a null sink without
# rewinds and on PipeWire), the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the engine's tests under ThreadSanitizer, a
# bounded run of each fuzz target, the build without libpulse on PortAudio,
# and the engine built for Windows and run under Wine. clang-tidy findings in the program's own
# code fail it too, and so does a program build that needs a tool only the
# tests install.
#
# Each stage's output goes to build-logs/STAGE.log and is printed when the
# stage ends, with its wall time; a summary of every stage comes last.
# Stages that share nothing (each test stage has servers of its own) run side
# by side on a machine with cores to spare: METRONOME_TEST_LANES of them at
# once (by default one per 3 cores, at most 4).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
lanes=${METRONOME_TEST_LANES:-$((jobs / 3))}
[ "$lanes" -ge 1 ] || lanes=1
[ "$lanes" -le 4 ] || lanes=4
# The tests drive real servers on a machine whose load is not ours: one
# that fails runs once more, and one that fails twice fails the run.
again="--repeat until-pass:2"
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"
summary=$logs/summary
t0=$(date +%s)

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# stage NAME COMMAND...: runs COMMAND, its output into the stage's log.
stage() {
    local name=$1 rc start end
    shift
    start=$(date +%s)
    echo "== $name: started at +$(minutes $((start - t0)))"
    set +e
    (
        set -e
        "$@"
    ) >"$logs/$name.log" 2>&1
    rc=$?
    set -e
    end=$(date +%s)
    {
        echo "== $name: output"
        cat "$logs/$name.log"
        if [ "$rc" -eq 0 ]; then
            echo "== $name: passed in $(minutes $((end - start)))"
        else
            echo "== $name: FAILED (exit $rc) in $(minutes $((end - start)))"
        fi
    } | flock "$logs" cat
    printf '%-16s %-6s %s\n' "$name" "$([ "$rc" -eq 0 ] && echo ok || echo FAILED)" \
        "$(minutes $((end - start)))" >>"$summary"
    return "$rc"
}
failed() { grep -q ' FAILED ' "$summary" 2>/dev/null; }

# side_by_side "NAME FUNCTION" ...: the stages, LANES at a time.
side_by_side() {
    local running=0 item
    for item in "$@"; do
        if [ "$running" -ge "$lanes" ]; then
            wait -n || true
            running=$((running - 1))
        fi
        # shellcheck disable=SC2086
        stage $item &
        running=$((running + 1))
    done
    wait || true
}

report() {
    local rc=$? end
    end=$(date +%s)
    echo "== summary, in the order the stages ended (lanes: $lanes, cores: $jobs)"
    cat "$summary" 2>/dev/null || true
    echo "== whole run: $(minutes $((end - t0)))$([ "$rc" -eq 0 ] || echo ', FAILED')"
}
trap report EXIT

stage deps scripts/setup-deps.sh --test

# The run command's build, afresh, where the test-only tools cannot be found.
notest() {
    rm -rf build-notest
    scripts/without-test-tools.sh scripts/build-program.sh build-notest
    rm -rf build-notest
}
build() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build
}
build_asan() {
    CXX=g++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMETRONOME_SANITIZE=ON >/dev/null
    cmake --build build-asan
}
build_tsan() {
    CXX=g++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMETRONOME_TSAN=ON >/dev/null
    cmake --build build-tsan --target tst_engine_grid tst_engine_takeback tst_engine_streams tst_engine_sounds
}
build_fuzz() {
    CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMETRONOME_FUZZ=ON -DMETRONOME_SANITIZE=ON -DFUZZ_SECONDS=30 >/dev/null
    cmake --build build-fuzz
}
# Each build takes every core, so one at a time.
stage build-notest notest
stage build build
stage build-asan build_asan
stage build-tsan build_tsan
stage build-fuzz build_fuzz

tests_pulse() { scripts/with-test-env.sh --x11 ctest --test-dir build $again --output-on-failure -j "$jobs"; }
# The sound-server tests again on the other servers a user meets: a null
# sink that starts streams at once, and PipeWire.
tests_norewinds() {
    scripts/with-test-env.sh --x11 --norewinds ctest --test-dir build -L server $again --output-on-failure -j "$jobs"
}
# On PipeWire the busy desktop's conditions alone take as long as the rest,
# so they have a lane (and a PipeWire) of their own.
pipewire() {
    command -v wireplumber >/dev/null || {
        echo "PipeWire is not installed here (see scripts/setup-deps.sh --test)" >&2
        return 1
    }
    scripts/with-test-env.sh --x11 --pipewire ctest --test-dir build "$@" $again --output-on-failure -j "$jobs"
}
tests_pipewire() { pipewire -L server -LE conditions; }
conditions_pipewire() { pipewire -L conditions; }
tests_asan() {
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        scripts/with-test-env.sh --x11 ctest --test-dir build-asan $again --output-on-failure -j "$jobs"
}
# The engine's tests with the UI and callback threads really concurrent.
tests_tsan() {
    TSAN_OPTIONS=halt_on_error=1:suppressions=$PWD/tests/tsan.supp \
        ctest --test-dir build-tsan -R '^tst_engine_' --output-on-failure -j "$jobs"
}
fuzz() { ctest --test-dir build-fuzz --output-on-failure -j 2; }
# The build without libpulse, PortAudio its only output, as on Windows and
# macOS: its program and sound-server tests.
portaudio() { scripts/test-portaudio.sh; }
# The engine and the click player cross-built for Windows, run under Wine.
windows() { scripts/test-windows.sh build-windows; }
# The longest first.
side_by_side "conditions-pipewire conditions_pipewire" "tests-pulse tests_pulse" "tests-asan tests_asan" \
    "portaudio portaudio" "tests-pipewire tests_pipewire" "tests-norewinds tests_norewinds" "windows windows" \
    "tidy scripts/tidy.sh build" "tests-tsan tests_tsan" "fuzz fuzz"
! failed
