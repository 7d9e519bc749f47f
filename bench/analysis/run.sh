#!/bin/sh
# Throughput of the loudness engine (through rgpcm) beside ffmpeg's replaygain filter,
# on the same 16-bit PCM, in one run, single-threaded.
#
#   sh bench/analysis/run.sh [BUILD_DIR] [REPS] [SECONDS]
#
# Makes SECONDS (default 600) of 44.1 kHz stereo audio, then runs the two commands in
# turn REPS times (default 5, after one warm-up each) under /usr/bin/time and prints the
# median wall and CPU seconds, samples per second per channel, and the ratios. ffmpeg is
# also timed with a pass-through filter, so its decoding and framework overhead can be
# taken off; rgpcm's own WAV reading is a plain read of the file.
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
REPS=${2:-5}
SECS=${3:-600}
RGPCM=$(realpath "$BUILD/tools/rgpcm")
OUT=${BENCH_DIR:-$(mktemp -d /tmp/quelmor-bench-analysis.XXXXXX)}
mkdir -p "$OUT"
QUELMOR_BENCH_DEPS=1 sh tools/install-deps.sh

RATE=44100
WAV="$OUT/pcm-$SECS.wav"
if [ ! -f "$WAV" ]; then
    espeak-ng -w "$OUT/speech.wav" "The quick brown fox jumps over the lazy dog while the band plays on." 2>/dev/null
    sox -R -V1 "$OUT/speech.wav" -r $RATE -c 2 "$OUT/speech2.wav"
    sox -R -V1 -r $RATE -c 2 -n "$OUT/tone.wav" synth "$SECS" sine 220-880 sine 330 pinknoise vol 0.4
    sox -R -V1 -m "$OUT/tone.wav" -v 0.9 "|sox $OUT/speech2.wav -p repeat $((SECS / 3 + 1))" \
        -b 16 "$WAV" trim 0 "$SECS"
fi
FRAMES=$(soxi -s "$WAV")

FF="ffmpeg -nostdin -v error -threads 1 -filter_threads 1 -i $WAV"
# label command... -> appends "wall user sys" lines to $OUT/label.times
timed() {
    label=$1; shift
    /usr/bin/time -f '%e %U %S' -a -o "$OUT/$label.times" "$@" >/dev/null 2>"$OUT/$label.err" ||
        { echo "$label failed:"; cat "$OUT/$label.err"; exit 1; }
}
median() {  # file column -> median of that column
    awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
cpu() { awk '{print $2 + $3}' "$1" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

rm -f "$OUT"/*.times
# Warm-up (not counted), then A B C in turn so that drift hits all three alike.
"$RGPCM" "$WAV" >/dev/null
$FF -af replaygain -f null - 2>/dev/null
i=0
while [ $i -lt "$REPS" ]; do
    timed rgpcm "$RGPCM" "$WAV"
    timed ffmpeg $FF -af replaygain -f null -
    timed ffmpeg-anull $FF -af anull -f null -
    i=$((i + 1))
done

q=$(median "$OUT/rgpcm.times" 1); f=$(median "$OUT/ffmpeg.times" 1); n=$(median "$OUT/ffmpeg-anull.times" 1)
qc=$(cpu "$OUT/rgpcm.times"); fc=$(cpu "$OUT/ffmpeg.times"); nc=$(cpu "$OUT/ffmpeg-anull.times")
rate() { awk -v n="$FRAMES" -v t="$1" 'BEGIN {printf "%.1f", n / t / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "machine: $(nproc) cores, $(uname -m); $REPS runs each; $SECS s of stereo at $RATE Hz ($FRAMES samples per channel)"
echo "median wall s / cpu s / million samples per second per channel (by cpu):"
echo "  rgpcm (read + analyse)          $q / $qc / $(rate "$qc")"
echo "  ffmpeg replaygain               $f / $fc / $(rate "$fc")"
echo "  ffmpeg anull (read only)        $n / $nc"
fnet=$(awk -v a="$fc" -v b="$nc" 'BEGIN {printf "%.2f", a - b}')
echo "  ffmpeg replaygain less anull    cpu $fnet / $(rate "$fnet")"
echo "ratio ffmpeg / rgpcm (cpu, whole process): $(ratio "$fc" "$qc")"
echo "ratio ffmpeg filter alone / rgpcm (cpu):   $(ratio "$fnet" "$qc")"
echo "PCM and timings in $OUT"
