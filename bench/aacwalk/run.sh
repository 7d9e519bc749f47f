#!/bin/sh
# Walk throughput of the AAC syntax walker beside libfaad's and libavcodec's decode of the same
# access units, on ffmpeg-made ADTS streams of several kinds (10 s each).
#   sh bench/aacwalk/run.sh [BUILD_DIR] [REPEATS]
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
REPEATS=${2:-20}
TOOL="$BUILD/tools/aacwalk"
[ -x "$TOOL" ] || { echo "build $TOOL first (cmake --build $BUILD --target aacwalk)" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

SIG="aevalsrc=exprs='0.25*sin(2*PI*440*t)*exp(-8*mod(t\,0.3))+0.3*(random(0)-0.5)*lt(mod(t\,0.3)\,0.02)+0.05*sin(2*PI*3000*t)|0.2*sin(2*PI*445*t)*exp(-8*mod(t\,0.3))+0.05*(random(1)-0.5)':s=44100:d=10"
SURROUND="pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=c0|BL=c1|BR=0.7*c0"

make() {  # name, encoder options...
    name=$1; shift
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "$SIG" "$@" -c:a aac -f adts "$WORK/$name.aac"
}
make lc128 -b:a 128k
make lc320 -b:a 320k
make main128 -profile:a aac_main -aac_pred 1 -b:a 128k
make mono64 -ac 1 -b:a 64k
make surround384 -af "$SURROUND" -b:a 384k

for f in lc128 lc320 main128 mono64 surround384; do
    echo "== $f"
    "$TOOL" --bench "$REPEATS" "$WORK/$f.aac"
done
