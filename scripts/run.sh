#!/bin/sh
# Installs what is missing, builds, and starts the metronome. The tests are
# not built here: their tools come only with scripts/setup-deps.sh --test.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build-program.sh build-run
exec build-run/bin/metronome
