#!/bin/sh
# Speed and memory of quelmor beside the tools a user would pick instead,
# on one corpus, in one run, single-threaded.
#
#   sh bench/run.sh [BUILD_DIR] [REPS]
#
# Makes a corpus of varied audio (synthesised tones and noise mixed with
# speech; lame MP3 in CBR, VBR, joint stereo, mono and MPEG-2; ffmpeg AAC LC
# stereo and mono), then reports the median wall time of each command over
# REPS runs (default 5, after one warm-up) with hyperfine, audio seconds per
# wall second, the ratio to each peer, and peak resident memory from
# /usr/bin/time -v. BENCH_PARTS (default "mp3 m4a growth"; also "aaclong")
# picks the parts; BENCH_DIR keeps the corpus between runs. BASELINE=PATH
# names another quelmor binary (an earlier build) whose changes, and in
# "aaclong" whose analysis (-j 1), are timed beside ours.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
REPS=${2:-5}
PARTS=${BENCH_PARTS:-mp3 m4a growth}
QUELMOR=$(realpath "$BUILD/quelmor")
OUT=${BENCH_DIR:-$(mktemp -d /tmp/quelmor-bench.XXXXXX)}
mkdir -p "$OUT/src" "$OUT/work"
QUELMOR_BENCH_DEPS=1 sh tools/install-deps.sh

say() { printf '%s\n' "$*"; }
calc() { echo "$1" | bc -l | awk '{printf "%.3f", $1}'; }

# ---- corpus ---------------------------------------------------------------
mkwav() {  # name seconds rate channels
    n=$1; d=$2; r=$3; c=$4
    [ -f "$OUT/src/$n.wav" ] && return
    espeak-ng -w "$OUT/src/$n.speech.wav" "The quick brown fox jumps over the lazy dog while the band plays on. $n" 2>/dev/null
    sox -R -V1 -n -r "$r" -c "$c" "$OUT/src/$n.tone.wav" synth "$d" sine 220-880 sine 330 pinknoise vol 0.4
    sox -R -V1 -m -v 1.0 "$OUT/src/$n.tone.wav" -v 0.9 "|sox -R -V1 $OUT/src/$n.speech.wav -r $r -c $c -p repeat 20" \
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
[ -f "$C/lc.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/st44.wav" -c:a aac -b:a 160k "$C/lc.m4a"
[ -f "$C/lcmono.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/mono44.wav" -c:a aac -b:a 80k "$C/lcmono.m4a"
MP3S="cbr.mp3 vbr.mp3 joint.mp3 mono.mp3 mpeg2.mp3"
M4AS="lc.m4a lcmono.m4a"
secs() { t=0; for f in "$@"; do s=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f"); t=$(echo "$t + $s" | bc -l); done; echo "$t"; }

# Median wall seconds of one command over REPS runs. hyperfine runs it
# without a shell, so pipelines and loops go through "sh -c '...'".
median() {
    if ! hyperfine -N --style none --runs "$REPS" --warmup 1 --export-json "$OUT/h.json" "$1" >"$OUT/h.log" 2>&1; then
        say "command failed: $1" >&2; cat "$OUT/h.log" >&2; return 1
    fi
    /usr/bin/python3 -c 'import json,sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["median"])' "$OUT/h.json"
}
peakrss() {  # command words... -> peak RSS in KiB
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'
}
fresh() { rm -rf "$OUT/work"; mkdir -p "$OUT/work"; for f in "$@"; do cp "$C/$f" "$OUT/work/"; done; }
FF="ffmpeg -nostdin -v error -threads 1 -filter_threads 1"

say "machine: $(nproc) cores, $(uname -m), load $(cut -d' ' -f1-3 /proc/loadavg); reps $REPS; $(basename "$QUELMOR") from $BUILD"

bench_kind() {  # kind files...
    kind=$1; shift
    fresh "$@"
    W=""; for f in "$@"; do W="$W $OUT/work/$f"; done
    # shellcheck disable=SC2086
    audio=$(secs $W)
    say "[$kind] analysis of $# files, audio ${audio}s (wall s, audio s per wall s, peer/quelmor)"
    q=$(median "$QUELMOR -q -s s$W")
    ff=$(median "sh -c 'for f in$W; do $FF -i \$f -map 0:a:0 -af replaygain -f null - || exit 1; done'")
    lg=$(median "loudgain -q -s s$W" 2>/dev/null || echo NA)
    say "  quelmor   ${q}s  $(calc "$audio / $q")"
    say "  ffmpeg    ${ff}s  $(calc "$audio / $ff")  ratio $(calc "$ff / $q")"
    if [ "$lg" != NA ]; then say "  loudgain  ${lg}s  $(calc "$audio / $lg")  ratio $(calc "$lg / $q")"; fi
    say "  per file (quelmor s, ffmpeg s, ratio):"
    for f in "$@"; do
        qf=$(median "$QUELMOR -q -s s $OUT/work/$f")
        ffile=$(median "$FF -i $OUT/work/$f -map 0:a:0 -af replaygain -f null -")
        say "    $f  ${qf}  ${ffile}  $(calc "$ffile / $qf")"
    done
    # shellcheck disable=SC2086
    say "  peak RSS KiB: quelmor $(peakrss "$QUELMOR" -q -s s $W)  ffmpeg $(peakrss $FF -i "$OUT/work/$1" -map 0:a:0 -af replaygain -f null -) (one file)  loudgain $(peakrss loudgain -q -s s $W)"
    # Changes: +1 then -1 in each timed run, so the files stay as they were.
    inpl=$(median "sh -c '$QUELMOR -q -s s -g 1$W && $QUELMOR -q -s s -g -1$W'")
    tmpm=$(median "sh -c '$QUELMOR -q -t -s s -g 1$W && $QUELMOR -q -t -s s -g -1$W'")
    rd=$(median "sh -c 'cat$W > /dev/null; cat$W > /dev/null'")
    cp1=$(median "sh -c 'for f in$W; do cp \$f \$f.copy; done; for f in$W; do cp \$f \$f.copy; done; rm -f $OUT/work/*.copy'")
    say "[$kind] change (two changes per run; files cached):"
    say "  in place ${inpl}s  vs read ${rd}s: ratio $(calc "$inpl / $rd")"
    say "  temp     ${tmpm}s  vs copy ${cp1}s: ratio $(calc "$tmpm / $cp1")"
    # What users run: the change with its record (journal, sync, lock).
    inrec=$(median "sh -c '$QUELMOR -q -g 1$W && $QUELMOR -q -g -1$W'")
    say "  in place with record ${inrec}s: $(calc "2 * $audio / $inrec") x real time per change"
    if [ -n "${BASELINE:-}" ]; then
        bin=$(median "sh -c '$BASELINE -q -s s -g 1$W && $BASELINE -q -s s -g -1$W'")
        brec=$(median "sh -c '$BASELINE -q -g 1$W && $BASELINE -q -g -1$W'")
        btmp=$(median "sh -c '$BASELINE -q -t -s s -g 1$W && $BASELINE -q -t -s s -g -1$W'")
        say "  baseline $BASELINE (ours/baseline):"
        say "    in place ${bin}s ($(calc "$inpl / $bin"))  with record ${brec}s ($(calc "$inrec / $brec"))  temp ${btmp}s ($(calc "$tmpm / $btmp"))"
    fi
    # shellcheck disable=SC2086
    say "  peak RSS KiB: in place $(peakrss "$QUELMOR" -q -s s -g 1 $W)  temp $(peakrss "$QUELMOR" -q -t -s s -g -1 $W)"
}

for part in $PARTS; do
    case $part in
    mp3)
        # shellcheck disable=SC2086
        bench_kind mp3 $MP3S ;;
    m4a)
        # shellcheck disable=SC2086
        bench_kind m4a $M4AS ;;
    growth)
        # From a 1-minute to a 60-minute file: time and memory of analysis and change.
        [ -f "$OUT/src/long.wav" ] || sox -R -V1 "$OUT/src/st44.wav" "$OUT/src/long.wav" repeat 59
        [ -f "$C/long.mp3" ] || lame --quiet -b 128 "$OUT/src/long.wav" "$C/long.mp3"
        [ -f "$C/long.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/long.wav" -c:a aac -b:a 128k "$C/long.m4a"
        say "[growth] 1 min vs 60 min: analysis wall s and peak RSS KiB; change (-g 1) peak RSS KiB"
        FULLREPS=$REPS; [ "$REPS" -gt 3 ] && REPS=3  # a 60-minute file takes seconds per run
        for pair in "joint.mp3 long.mp3" "lc.m4a long.m4a"; do
            # shellcheck disable=SC2086
            set -- $pair
            fresh "$1" "$2"
            for f in "$1" "$2"; do
                t=$(median "$QUELMOR -q -s s $OUT/work/$f")
                m=$(peakrss "$QUELMOR" -q -s s "$OUT/work/$f")
                g=$(peakrss "$QUELMOR" -q -s s -g 1 "$OUT/work/$f")
                ff=$(median "$FF -i $OUT/work/$f -map 0:a:0 -af replaygain -f null -")
                say "  $f: analysis ${t}s (ffmpeg ${ff}s, ratio $(calc "$ff / $t")) ${m} KiB; change ${g} KiB"
            done
        done
        REPS=$FULLREPS ;;
    aaclong)
        # AAC analysis beside ffmpeg's decode + replaygain, one thread each,
        # from 1 to 60 minutes: four 1-minute files (stereo at 44.1 and 48
        # kHz, mono, 5.1) and LC 128 kbit/s stereo files of 30 and 60
        # minutes, the 1-minute source looped.
        mkwav st48 60 48000 2
        mkwav s51 60 48000 6
        [ -f "$C/lc1.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/st44.wav" -c:a aac -b:a 128k "$C/lc1.m4a"
        [ -f "$C/lc48.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/st48.wav" -c:a aac -b:a 160k "$C/lc48.m4a"
        [ -f "$C/mono1.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/mono44.wav" -c:a aac -b:a 64k "$C/mono1.m4a"
        [ -f "$C/surround1.m4a" ] || ffmpeg -nostdin -v error -y -i "$OUT/src/s51.wav" -c:a aac -b:a 384k "$C/surround1.m4a"
        for m in 30 60; do
            [ -f "$C/lc$m.m4a" ] || ffmpeg -nostdin -v error -y -stream_loop $((m - 1)) -i "$OUT/src/st44.wav" \
                -c:a aac -b:a 128k "$C/lc$m.m4a"
        done
        say "[aaclong] analysis, quelmor -j 1 -q -s s beside ffmpeg (wall s, ratio ffmpeg/quelmor, peak RSS KiB)"
        FULLREPS=$REPS
        for f in lc1.m4a lc48.m4a mono1.m4a surround1.m4a lc30.m4a lc60.m4a; do
            fresh "$f"
            case $f in lc30.m4a | lc60.m4a) [ "$FULLREPS" -gt 3 ] && REPS=3 ;; *) REPS=$FULLREPS ;; esac
            t=$(median "$QUELMOR -j 1 -q -s s $OUT/work/$f")
            ff=$(median "$FF -i $OUT/work/$f -map 0:a:0 -af replaygain -f null -")
            m=$(peakrss "$QUELMOR" -j 1 -q -s s "$OUT/work/$f")
            mf=$(peakrss $FF -i "$OUT/work/$f" -map 0:a:0 -af replaygain -f null -)
            line="  $f: quelmor ${t}s ffmpeg ${ff}s ratio $(calc "$ff / $t"); RSS quelmor $m ffmpeg $mf"
            if [ -n "${BASELINE:-}" ]; then
                b=$(median "$BASELINE -j 1 -q -s s $OUT/work/$f")
                line="$line; baseline ${b}s (baseline/ours $(calc "$b / $t"))"
            fi
            say "$line"
        done
        REPS=$FULLREPS ;;
    *) say "unknown part $part" >&2; exit 2 ;;
    esac
done
say "corpus and results in $OUT"
