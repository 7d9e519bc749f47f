#!/bin/sh
# Speed and memory of quelmor beside the tools a user would pick instead,
# on one corpus, in one run, single-threaded.
#
#   sh bench/run.sh [BUILD_DIR] [REPS]
#
# Makes a corpus of varied audio (synthesised tones and noise mixed with
# speech; lame MP3 in CBR, VBR, joint stereo, mono and MPEG-2; ffmpeg AAC LC
# stereo and mono), then reports the median wall time of each command over
# REPS runs (default 5) with hyperfine, audio seconds per wall second, the
# ratio to each peer, and peak resident memory from /usr/bin/time -v.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
REPS=${2:-5}
QUELMOR=$(realpath "$BUILD/quelmor")
OUT=${BENCH_DIR:-$(mktemp -d /tmp/quelmor-bench.XXXXXX)}
mkdir -p "$OUT/src" "$OUT/work"
QUELMOR_BENCH_DEPS=1 sh tools/install-deps.sh

say() { printf '%s\n' "$*"; }

# ---- corpus ---------------------------------------------------------------
mkwav() {  # name seconds rate channels
    n=$1; d=$2; r=$3; c=$4
    [ -f "$OUT/src/$n.wav" ] && return
    espeak-ng -w "$OUT/src/$n.speech.wav" "The quick brown fox jumps over the lazy dog while the band plays on. $n" 2>/dev/null
    sox -n -r "$r" -c "$c" "$OUT/src/$n.tone.wav" synth "$d" sine 220-880 sine 330 pinknoise vol 0.4
    sox -m -v 1.0 "$OUT/src/$n.tone.wav" -v 0.9 "|sox $OUT/src/$n.speech.wav -r $r -c $c -p repeat 20" \
        -r "$r" -c "$c" -b 16 "$OUT/src/$n.wav" trim 0 "$d"
}
mkwav st44 60 44100 2
mkwav mono44 60 44100 1
mkwav st22 60 22050 2
C="$OUT/corpus"; mkdir -p "$C"
[ -f "$C/cbr.mp3" ] || lame --quiet -b 192 -m s "$OUT/src/st44.wav" "$C/cbr.mp3"
[ -f "$C/vbr.mp3" ] || lame --quiet -V 2 "$OUT/src/st44.wav" "$C/vbr.mp3"
[ -f "$C/joint.mp3" ] || lame --quiet -b 128 -m j "$OUT/src/st44.wav" "$C/joint.mp3"
[ -f "$C/mono.mp3" ] || lame --quiet -b 64 -m m "$OUT/src/mono44.wav" "$C/mono.mp3"
[ -f "$C/mpeg2.mp3" ] || lame --quiet -b 64 "$OUT/src/st22.wav" "$C/mpeg2.mp3"
[ -f "$C/lc.m4a" ] || ffmpeg -v error -y -i "$OUT/src/st44.wav" -c:a aac -b:a 160k "$C/lc.m4a"
[ -f "$C/lcmono.m4a" ] || ffmpeg -v error -y -i "$OUT/src/mono44.wav" -c:a aac -b:a 80k "$C/lcmono.m4a"
MP3S="$C/cbr.mp3 $C/vbr.mp3 $C/joint.mp3 $C/mono.mp3 $C/mpeg2.mp3"
M4AS="$C/lc.m4a $C/lcmono.m4a"
secs() { t=0; for f in "$@"; do s=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f"); t=$(echo "$t + $s" | bc -l); done; echo "$t"; }

median() {  # command... -> median wall seconds over REPS runs
    hyperfine -N --style none --runs "$REPS" --warmup 1 --export-json "$OUT/h.json" "$1" >/dev/null 2>&1
    /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$OUT/h.json"
}
peakrss() {  # command string -> peak RSS in KiB
    /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'
}
fresh() { rm -rf "$OUT/work"; mkdir -p "$OUT/work"; cp "$@" "$OUT/work/"; }

say "machine: $(nproc) cores, $(uname -m); reps $REPS"
for kind in mp3 m4a; do
    if [ $kind = mp3 ]; then FILES=$MP3S; else FILES=$M4AS; fi
    # shellcheck disable=SC2086
    audio=$(secs $FILES)
    W=""; for f in $FILES; do W="$W $OUT/work/$(basename "$f")"; done
    # shellcheck disable=SC2086
    fresh $FILES
    q=$(median "$QUELMOR -q -s s$W")
    ff=$(median "sh -c 'for f in $W; do ffmpeg -v error -threads 1 -i \$f -map 0:a:0 -af replaygain -f null - 2>/dev/null; done'")
    lg=$(median "loudgain -q -s s$W" 2>/dev/null || echo NA)
    say "[$kind] analysis: audio ${audio}s"
    say "  quelmor  ${q}s  $(echo "$audio / $q" | bc -l | cut -c1-7) audio s/s"
    say "  ffmpeg   ${ff}s  ratio ffmpeg/quelmor $(echo "$ff / $q" | bc -l | cut -c1-6)"
    [ "$lg" != NA ] && say "  loudgain ${lg}s  ratio loudgain/quelmor $(echo "$lg / $q" | bc -l | cut -c1-6)"
    say "  peak RSS KiB: quelmor $(peakrss "$QUELMOR -q -s s$W")"
    # Changes: +1 then -1 alternate in the timed runs, so the files stay as they were.
    inpl=$(median "sh -c '$QUELMOR -q -s s -g 1$W; $QUELMOR -q -s s -g -1$W'")
    tmpm=$(median "sh -c '$QUELMOR -q -t -s s -g 1$W; $QUELMOR -q -t -s s -g -1$W'")
    rd=$(median "sh -c 'cat$W > /dev/null; cat$W > /dev/null'")
    cp1=$(median "sh -c 'for f in$W; do cp \$f \$f.copy; done; for f in$W; do cp \$f \$f.copy; done; rm -f $OUT/work/*.copy'")
    say "[$kind] change (two changes per run):"
    say "  in place ${inpl}s  vs read ${rd}s: ratio $(echo "$inpl / $rd" | bc -l | cut -c1-6)"
    say "  temp     ${tmpm}s  vs copy ${cp1}s: ratio $(echo "$tmpm / $cp1" | bc -l | cut -c1-6)"
done

# Growth from a 1-minute to a 60-minute file.
if [ ! -f "$OUT/src/long.wav" ]; then
    sox "$OUT/src/st44.wav" "$OUT/src/long.wav" repeat 59
fi
[ -f "$C/long.mp3" ] || lame --quiet -b 128 "$OUT/src/long.wav" "$C/long.mp3"
[ -f "$C/long.m4a" ] || ffmpeg -v error -y -i "$OUT/src/long.wav" -c:a aac -b:a 128k "$C/long.m4a"
say "[growth] 1 min vs 60 min (wall s, peak RSS KiB):"
for pair in "cbr.mp3 long.mp3" "lc.m4a long.m4a"; do
    set -- $pair
    fresh "$C/$1" "$C/$2"
    t1=$(median "$QUELMOR -q -s s $OUT/work/$1"); m1=$(peakrss "$QUELMOR -q -s s $OUT/work/$1")
    t2=$(median "$QUELMOR -q -s s $OUT/work/$2"); m2=$(peakrss "$QUELMOR -q -s s $OUT/work/$2")
    say "  $1: ${t1}s ${m1}KiB   $2: ${t2}s ${m2}KiB"
done
say "corpus and results in $OUT"
