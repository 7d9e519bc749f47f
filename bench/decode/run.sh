#!/bin/sh
# Decoding speed for the loudness analysis, one thread: libavformat with
# libavcodec beside libFLAC (FLAC, FLAC in Ogg), libvorbisfile (Vorbis),
# libopusfile (Opus) and ogg/'s packets fed to libavcodec (Vorbis, Opus),
# on the same files, in one run.
#
#   sh bench/decode/run.sh [BUILD_DIR] [REPS] [SECONDS]
#
# Makes SECONDS (default 240) of stereo pink noise and a tone, encodes it
# with flac (16-bit 44.1 kHz and 24-bit 96 kHz, native and in Ogg), oggenc
# -q 5 and opusenc at 128 kbit/s, then runs the two decoders of each file in
# turn REPS times (default 7) and prints the median thread time of each
# (opening, decoding and converting to interleaved floats; not the loading
# of the libraries) and the ratio library/libavcodec, pair by pair.
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
REPS=${2:-7}
SECS=${3:-240}

OUT=${BENCH_DIR:-$(mktemp -d /tmp/quelmor-bench-decode.XXXXXX)}
QUELMOR_BENCH_DEPS=1 sh tools/install-deps.sh
if [ ! -x "$BUILD/bench/decode/decodebench" ]; then
    echo "bench/decode: $BUILD/bench/decode/decodebench is missing (configure again once libavformat-dev is installed)" >&2
    exit 1
fi
mkdir -p "$OUT"

ff() { ffmpeg -v error -nostdin -y "$@"; }
W="$OUT/st44-$SECS.wav"
if [ ! -f "$W" ]; then
    ff -f lavfi -i "anoisesrc=color=pink:amplitude=0.3:duration=$SECS:sample_rate=44100" \
       -f lavfi -i "sine=frequency=440:duration=$SECS:sample_rate=44100" \
       -filter_complex "[0][1]amerge=inputs=2,volume=0.8" -ac 2 -c:a pcm_s16le "$W"
    ff -i "$W" -ar 96000 -c:a pcm_s24le "$OUT/st96-$SECS.wav"
    flac -s -f -o "$OUT/st44.flac" "$W" 2>/dev/null
    flac -s -f -o "$OUT/st96.flac" "$OUT/st96-$SECS.wav" 2>/dev/null
    flac -s -f --ogg -o "$OUT/st44.oga" "$W" 2>/dev/null
    oggenc --quiet -q 5 -o "$OUT/st44.ogg" "$W"
    opusenc --quiet --bitrate 128 "$W" "$OUT/st48.opus"
fi

DEC=$(realpath "$BUILD/bench/decode/decodebench")
for pair in "flac st44.flac" "flac st96.flac" "oggflac st44.oga" "vorbisfile st44.ogg" "vorbis st44.ogg" \
    "opusfile st48.opus" "opus st48.opus"; do
    set -- $pair
    kind=$1 file="$OUT/$2"
    : >"$OUT/times"
    i=0
    while [ $i -lt "$REPS" ]; do
        a=$("$DEC" "$kind" "$file" | awk '{print $2}')
        b=$("$DEC" av "$file" | awk '{print $2}')
        echo "$a $b" >>"$OUT/times"
        i=$((i + 1))
    done
    python3 - "$OUT/times" "$kind" "$2" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
a = statistics.median(r[0] for r in rows)
b = statistics.median(r[1] for r in rows)
ratio = statistics.median(r[0] / r[1] for r in rows)
print("%-8s %-10s %s %.3f s, libavcodec %.3f s, ratio %.2f (min %.2f, max %.2f)" % (
    sys.argv[2], sys.argv[3], sys.argv[2], a, b, ratio, min(r[0] / r[1] for r in rows), max(r[0] / r[1] for r in rows)))
PY
done
