#!/bin/sh
# Throughput of quelmor's Layer III decoder (through the mp3decode tool)
# beside ffmpeg decoding the same file, in one run, single-threaded.
#
#   sh bench/mp3decoder/run.sh [BUILD_DIR] [REPS] [SECONDS]
#
# Encodes SECONDS (default 240) of 44.1 kHz stereo tones, noise and speech
# with lame (joint stereo VBR -V 2, and MPEG-2 joint stereo 64 kbit/s at
# 22.05 kHz), then times both decoders on each file with hyperfine (median of
# REPS runs, default 5, after a warm-up) and prints the real-time factors and
# the ratio ours/ffmpeg. Peak memory comes from /usr/bin/time -v.
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
REPS=${2:-5}
SECS=${3:-240}
DEC=$(realpath "$BUILD/tools/mp3decode")
OUT=${BENCH_DIR:-$(mktemp -d /tmp/quelmor-bench-mp3dec.XXXXXX)}
mkdir -p "$OUT"
QUELMOR_BENCH_DEPS=1 sh tools/install-deps.sh

WAV="$OUT/src-$SECS.wav"
if [ ! -f "$WAV" ]; then
    espeak-ng -w "$OUT/speech.wav" "The quick brown fox jumps over the lazy dog while the band plays on." 2>/dev/null
    sox -R -V1 "$OUT/speech.wav" -r 44100 -c 2 "$OUT/speech2.wav"
    sox -R -V1 -r 44100 -c 2 -n "$OUT/tone.wav" synth "$SECS" sine 220-880 sine 330 pinknoise vol 0.4
    sox -R -V1 -m "$OUT/tone.wav" -v 0.9 "|sox $OUT/speech2.wav -p repeat $((SECS / 3 + 1))" \
        -b 16 "$WAV" trim 0 "$SECS"
fi
[ -f "$OUT/v2.mp3" ] || lame --quiet -m j -V 2 "$WAV" "$OUT/v2.mp3"
[ -f "$OUT/lsf.mp3" ] || lame --quiet -m j -b 64 --resample 22.05 "$WAV" "$OUT/lsf.mp3"

for f in v2 lsf; do
    F="$OUT/$f.mp3"
    printf '\n== %s (%s s of audio, %s bytes)\n' "$f" "$SECS" "$(wc -c <"$F")"
    hyperfine -N -w 1 -r "$REPS" --export-json "$OUT/$f.json" \
        "$DEC $F /dev/null" "ffmpeg -v error -i $F -f null -" >/dev/null
    python3 - "$OUT/$f.json" "$SECS" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
secs = float(sys.argv[2])
med = [r["median"] for r in res]
for r, m in zip(res, med):
    print("%-8s median %.3f s  (min %.3f, max %.3f)  %.0fx real time" %
          ("ours" if "mp3decode" in r["command"] else "ffmpeg", m, r["min"], r["max"], secs / m))
print("ratio ours/ffmpeg (wall): %.2f" % (med[0] / med[1]))
PY
    for c in "$DEC $F /dev/null" "ffmpeg -v error -i $F -f null -"; do
        /usr/bin/time -v $c 2>&1 >/dev/null | awk -v c="${c%% *}" '/Maximum resident/ {print "peak RSS " $6 " kB: " c}'
    done
done
