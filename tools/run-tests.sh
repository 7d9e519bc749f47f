#!/bin/sh
# Installs what is missing, builds quelmor and runs every test.
set -eu
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
JOBS=$(nproc 2>/dev/null || echo 2)
BUILD=${QUELMOR_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" </dev/null
