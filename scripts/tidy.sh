#!/bin/sh
# clang-format over every C++ file, and clang-tidy over the program's own sources (not the tests, not generated
# code), with the checks of .clang-tidy; any finding fails.
#   scripts/tidy.sh BUILD_DIR
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
out=$(run-clang-tidy -p "$build" -quiet "^$PWD/(app|cli|core|sound|platform|audio)/[^/]*\.cpp$" 2>&1) || {
    printf '%s\n' "$out" | grep -E "warning:|error:" || printf '%s\n' "$out"
    exit 1
}
echo "clang-tidy: no findings"
# The code stays as .clang-format lays it out.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "clang-format: formatted"
