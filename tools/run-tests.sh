#!/bin/sh
# Installs what is missing, builds quelmor and runs every test, in four
# stages: the Release suite; the whole suite again under AddressSanitizer
# and UBSan; the tests labelled "threads" under ThreadSanitizer; a clang fuzz
# build and a bounded run of every fuzz target.
# Locally QUELMOR_QUICK=1 stops after the first stage; CI (CI=true) always
# runs all four. QUELMOR_FUZZ_SECONDS sets the time per fuzz target,
# QUELMOR_JOBS the parallel jobs (default: every processor).
set -eu
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
JOBS=${QUELMOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD=${QUELMOR_BUILD_DIR:-build}
stage() { echo "run-tests: $* ($(date -u +%H:%M:%S))"; }

stage "Release build and tests in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" </dev/null

if [ "${QUELMOR_QUICK:-0}" = 1 ] && [ "${CI:-}" != true ]; then
    echo "run-tests: QUELMOR_QUICK=1: sanitizer and fuzz stages skipped" >&2
    exit 0
fi

# Any report ends the test that caused it, leaks included.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# Caches the desktop toolkit's libraries keep until exit are not our leaks.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(pwd)/tools/lsan.supp:print_suppressions=0}"

SAN="$BUILD-sanitize"
stage "sanitizer build and tests in $SAN"
cmake -S . -B "$SAN" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMOR_SANITIZE=ON
cmake --build "$SAN" -j "$JOBS"
ctest --test-dir "$SAN" --output-on-failure -j "$JOBS" </dev/null

# Only the programs of the tests that use threads are built here.
TSAN="$BUILD-tsan"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
stage "ThreadSanitizer build and the tests labelled threads in $TSAN"
cmake -S . -B "$TSAN" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMOR_TSAN=ON
cmake --build "$TSAN" -j "$JOBS" --target quelmor_threads_tests
threaded=$(ctest --test-dir "$TSAN" -N -L threads | sed -n 's/^Total Tests: //p')
if [ "${threaded:-0}" = 0 ]; then
    echo "run-tests: no tests with label threads"
else
    ctest --test-dir "$TSAN" --output-on-failure -j "$JOBS" -L threads --no-tests=ignore </dev/null
fi

FUZZ="$BUILD-fuzz"
stage "fuzz build in $FUZZ"
CC=clang CXX=clang++ cmake -S . -B "$FUZZ" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMOR_FUZZ=ON -DQUELMOR_TESTS=OFF
cmake --build "$FUZZ" -j "$JOBS" --target fuzz_mp3frames fuzz_mp3decoder fuzz_apetag fuzz_mp4box fuzz_aacwalk fuzz_wholefile fuzz_id3v2 fuzz_journal fuzz_ogg fuzz_flac
rm -rf "$FUZZ/seeds" "$FUZZ/fuzz-run"
sh tools/make-fuzz-seeds.sh "$FUZZ/seeds"
stage "fuzz runs"
sh tools/run-fuzz.sh "$FUZZ" "$FUZZ/seeds" "${QUELMOR_FUZZ_SECONDS:-60}" "$FUZZ/fuzz-run"
stage "all stages passed"
