#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time from the seed
# corpora, and fails on any crash, leak or sanitizer report.
# Usage: sh tools/run-fuzz.sh FUZZ_BUILD_DIR SEED_DIR SECONDS [WORK_DIR] [TARGET...]
# WORK_DIR keeps the grown corpora, the logs and any crashing inputs
# (default: a folder under the build dir).
set -eu
BUILD=${1:?usage: run-fuzz.sh FUZZ_BUILD_DIR SEED_DIR SECONDS [WORK_DIR] [TARGET...]}
SEEDS=${2:?seed folder}
SECONDS_EACH=${3:?seconds per target}
WORK=${4:-$BUILD/fuzz-run}
[ $# -gt 4 ] && shift 4 || set --
TARGETS=${*:-mp3frames mp3decoder apetag mp4box aacwalk wholefile id3v2 journal ogg flac}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# Targets run side by side, each for the whole of its time: as many at once
# as QUELMOR_JOBS (default: every processor) allows, at most 4, so that their
# memory (up to 2 GB each) stays within the machine's.
PAR=${QUELMOR_JOBS:-$(nproc 2>/dev/null || echo 1)}
[ "$PAR" -ge 1 ] 2>/dev/null || PAR=1
[ "$PAR" -le 4 ] || PAR=4

# One target's run; its outcome is left in $WORK/$t/status.
run_target() {
    t=$1
    exe="$BUILD/fuzz/fuzz_$t"
    mkdir -p "$WORK/$t/corpus" "$WORK/$t/artifacts"
    if [ ! -x "$exe" ]; then
        echo missing >"$WORK/$t/status"
        return
    fi
    # Decoding is the slow part: a few frames per input keep the rate up.
    case $t in
    mp3decoder) extra=-max_len=4096 ;;
    *) extra=-max_len=20000 ;;
    esac
    # -close_fd_mask=3 silences the program's own output; libFuzzer and the
    # sanitizers keep reporting on their own copy of stderr.
    if "$exe" $extra -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$WORK/$t/artifacts/" \
        "$WORK/$t/corpus" "$SEEDS/$t" >"$WORK/$t/log" 2>&1; then
        echo ok >"$WORK/$t/status"
    else
        echo failed >"$WORK/$t/status"
    fi
}

running=0
for t in $TARGETS; do
    echo "run-fuzz: $t for ${SECONDS_EACH}s"
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$PAR" ]; then
        wait
        running=0
    fi
done
wait

failed=""
for t in $TARGETS; do
    log="$WORK/$t/log"
    case $(cat "$WORK/$t/status" 2>/dev/null) in
    ok)
        grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | sed "s/^/run-fuzz: $t: /"
        grep -E 'stat::number_of_executed_units' "$log" | sed "s/^/run-fuzz: $t: /"
        ;;
    missing)
        echo "run-fuzz: $BUILD/fuzz/fuzz_$t is missing" >&2
        failed="$failed $t"
        ;;
    *)
        echo "run-fuzz: $t FAILED; log $log, inputs in $WORK/$t/artifacts:" >&2
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 >&2 || true
        failed="$failed $t"
        ;;
    esac
done
if [ -n "$failed" ]; then
    echo "run-fuzz: failing targets:$failed" >&2
    exit 1
fi
