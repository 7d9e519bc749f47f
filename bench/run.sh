#!/bin/sh
# Speed and memory of quelmor beside the tools a user would pick instead,
# on one corpus, in one run, single-threaded but for the part "parallel".
#
#   sh bench/run.sh [BUILD_DIR] [REPS]
#
# Makes a corpus of varied audio (synthesised tones and noise mixed with
# speech; lame MP3 in CBR, VBR, joint stereo, mono and MPEG-2; ffmpeg AAC LC
# stereo and mono), then reports the median wall time of each command over
# REPS runs (default 5, after one warm-up) with hyperfine, audio seconds per
# wall second, the ratio to each peer, and peak resident memory from
# /usr/bin/time -v. BENCH_PARTS (default "startup mp3 m4a growth library"; also
# "r128", "aaclong" and "parallel") picks the parts;
# BENCH_DIR keeps the corpus between runs. BASELINE=PATH names another
# quelmor binary (an earlier build) whose changes, and in "aaclong" whose
# analysis (-j 1), are timed beside ours.
#
# BENCH_PARTS=parallel (not run by default) times the analysis of a library
# of 56 MP3 and M4A files of 30 to 60 s at -j 1, 2, 4, 8 and one per usable
# processor, beside ffmpeg run once per file by xargs -P with as many
# processes and beside loudgain (serial): wall seconds, speed-up over -j 1,
# the ffmpeg/quelmor and loudgain/quelmor ratios at each -j, and the peak
# memory; the same files in 8 folders under --recursive at -j 1, 5 and one per
# usable processor; then one 60-minute MP3 and one 60-minute M4A at -j 1 and -j 2
# (at most 3 runs each), with the speed-up and the peak memory of each.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
REPS=${2:-5}
PARTS=${BENCH_PARTS:-startup mp3 m4a growth library}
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

# 60-minute MP3 and M4A (lame 128 kbit/s, ffmpeg AAC 128 kbit/s, stereo), each
# written under a temporary name and renamed when complete.
mklong() {
    if [ ! -f "$OUT/src/long.wav" ]; then
        sox -R -V1 "$OUT/src/st44.wav" "$OUT/src/long.part.wav" repeat 59
        mv "$OUT/src/long.part.wav" "$OUT/src/long.wav"
    fi
    if [ ! -f "$C/long.mp3" ]; then
        lame --quiet -b 128 "$OUT/src/long.wav" "$C/long.part.mp3"
        mv "$C/long.part.mp3" "$C/long.mp3"
    fi
    if [ ! -f "$C/long.m4a" ]; then
        ffmpeg -nostdin -v error -y -i "$OUT/src/long.wav" -c:a aac -b:a 128k "$C/long.part.m4a"
        mv "$C/long.part.m4a" "$C/long.m4a"
    fi
}

# A library of 56 files of 30 to 60 s: eight encodings (MP3 CBR, VBR and mono,
# M4A stereo and mono) of three sources, each cut by ffmpeg without re-encoding
# at its own start and length. Made in lib.part and renamed when complete.
mklib() {
    L="$OUT/lib"
    [ -d "$L" ] && return
    mkwav lib44 60 44100 2
    rm -rf "$L.part"; mkdir -p "$L.part/base"
    B="$L.part/base"
    lame --quiet -b 192 -m s "$OUT/src/st44.wav" "$B/0.mp3"
    lame --quiet -V 2 "$OUT/src/lib44.wav" "$B/1.mp3"
    lame --quiet -b 128 -m j "$OUT/src/lib44.wav" "$B/2.mp3"
    lame --quiet -V 5 "$OUT/src/st44.wav" "$B/3.mp3"
    lame --quiet -b 64 -m m "$OUT/src/mono44.wav" "$B/4.mp3"
    ffmpeg -nostdin -v error -y -i "$OUT/src/st44.wav" -c:a aac -b:a 160k "$B/5.m4a"
    ffmpeg -nostdin -v error -y -i "$OUT/src/lib44.wav" -c:a aac -b:a 128k "$B/6.m4a"
    ffmpeg -nostdin -v error -y -i "$OUT/src/mono44.wav" -c:a aac -b:a 80k "$B/7.m4a"
    i=0
    while [ "$i" -lt 56 ]; do
        b=$((i % 8)); ext=mp3; [ "$b" -ge 5 ] && ext=m4a
        len=$((30 + i * 7 % 31)); start=$((i * 3 % (61 - len)))
        ffmpeg -nostdin -v error -y -ss "$start" -t "$len" -i "$B/$b.$ext" -map 0:a:0 -c copy \
            "$L.part/$(printf '%02d' "$i").$ext"
        i=$((i + 1))
    done
    rm -rf "$B"
    mv "$L.part" "$L"
}

# Physical cores: distinct (core, socket) pairs of the online processors.
phys=$(lscpu -p=Core,Socket 2>/dev/null | awk -F, '!/^#/ && $1 != "" {print}' | sort -u | wc -l)
[ "$phys" -gt 0 ] || phys=unknown
say "machine: $(nproc) processors usable ($phys physical cores), $(uname -m), load $(cut -d' ' -f1-3 /proc/loadavg); reps $REPS; $(basename "$QUELMOR") from $BUILD"

bench_kind() {  # kind files...
    kind=$1; shift
    fresh "$@"
    W=""; for f in "$@"; do W="$W $OUT/work/$f"; done
    # shellcheck disable=SC2086
    audio=$(secs $W)
    say "[$kind] analysis of $# files, audio ${audio}s (wall s, audio s per wall s, peer/quelmor)"
    q=$(median "$QUELMOR -q -s s -j 1$W")
    ff=$(median "sh -c 'for f in$W; do $FF -i \$f -map 0:a:0 -af replaygain -f null - || exit 1; done'")
    lg=$(median "loudgain -q -s s$W" 2>/dev/null || echo NA)
    say "  quelmor   ${q}s  $(calc "$audio / $q")"
    say "  ffmpeg    ${ff}s  $(calc "$audio / $ff")  ratio $(calc "$ff / $q")"
    if [ "$lg" != NA ]; then say "  loudgain  ${lg}s  $(calc "$audio / $lg")  ratio $(calc "$lg / $q")"; fi
    say "  per file (quelmor s, ffmpeg s, ratio):"
    for f in "$@"; do
        qf=$(median "$QUELMOR -q -s s -j 1 $OUT/work/$f")
        ffile=$(median "$FF -i $OUT/work/$f -map 0:a:0 -af replaygain -f null -")
        say "    $f  ${qf}  ${ffile}  $(calc "$ffile / $qf")"
    done
    # shellcheck disable=SC2086
    say "  peak RSS KiB: quelmor $(peakrss "$QUELMOR" -q -s s -j 1 $W)  ffmpeg $(peakrss $FF -i "$OUT/work/$1" -map 0:a:0 -af replaygain -f null -) (one file)  loudgain $(peakrss loudgain -q -s s $W)"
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
    startup)
        # What a run costs before any audio: -v, -h and a short MP3 load no
        # AAC decoder (libavcodec and its libraries); an M4A run does.
        fresh joint.mp3 lc.m4a
        say "[startup] median wall s and peak RSS KiB"
        for words in "-v" "-h" "-q -s s $OUT/work/joint.mp3" "-q -s s $OUT/work/lc.m4a"; do
            # shellcheck disable=SC2086
            say "  quelmor $words: $(median "$QUELMOR $words")s $(peakrss "$QUELMOR" $words) KiB"
        done
        say "  ffmpeg -version: $(median "ffmpeg -version")s $(peakrss ffmpeg -version) KiB" ;;
    growth)
        # From a 1-minute to a 60-minute file: time and memory of analysis and change.
        mklong
        say "[growth] 1 min vs 60 min: analysis wall s and peak RSS KiB; change (-g 1) peak RSS KiB"
        FULLREPS=$REPS; [ "$REPS" -gt 3 ] && REPS=3  # a 60-minute file takes seconds per run
        for pair in "joint.mp3 long.mp3" "lc.m4a long.m4a"; do
            # shellcheck disable=SC2086
            set -- $pair
            fresh "$1" "$2"
            for f in "$1" "$2"; do
                t=$(median "$QUELMOR -q -s s -j 1 $OUT/work/$f")
                m=$(peakrss "$QUELMOR" -q -s s -j 1 "$OUT/work/$f")
                g=$(peakrss "$QUELMOR" -q -s s -g 1 "$OUT/work/$f")
                ff=$(median "$FF -i $OUT/work/$f -map 0:a:0 -af replaygain -f null -")
                say "  $f: analysis ${t}s (ffmpeg ${ff}s, ratio $(calc "$ff / $t")) ${m} KiB; change ${g} KiB"
            done
        done
        REPS=$FULLREPS ;;
    parallel)
        # Whole library at -j N beside one ffmpeg per file under xargs -P N and
        # loudgain (serial); then one 60-minute file of each kind at -j 1 and -j 2.
        mklib
        find "$OUT/lib" -type f | sort >"$OUT/lib.list"
        LIB=""; while read -r f; do LIB="$LIB $f"; done <"$OUT/lib.list"
        # shellcheck disable=SC2086
        audio=$(secs $LIB)
        nmp3=$(grep -c '\.mp3$' "$OUT/lib.list"); nm4a=$(grep -c '\.m4a$' "$OUT/lib.list")
        all=$(nproc); jobs=""
        for n in 1 2 4 8 "$all"; do
            case " $jobs " in *" $n "*) ;; *) jobs="$jobs $n" ;; esac
        done
        lg=$(median "loudgain -q -s s$LIB" 2>/dev/null || echo NA)
        say "[parallel] library of $((nmp3 + nm4a)) files ($nmp3 MP3, $nm4a M4A), audio $(calc "$audio")s; loudgain (serial) ${lg}s"
        say "  wall s; speed-up of quelmor over -j 1; xargs -P N ffmpeg and loudgain over quelmor -j N; quelmor peak RSS"
        row() { printf '  %5s %10s %9s %12s %15s %17s %8s\n' "$@"; }
        row "-j N" quelmor speed-up xargs-ffmpeg ffmpeg/quelmor loudgain/quelmor KiB
        q1=""
        for n in $jobs; do
            q=$(median "$QUELMOR -q -s s -j $n$LIB")
            [ -n "$q1" ] || q1=$q
            ff=$(median "sh -c 'xargs -P $n -I @ $FF -i @ -map 0:a:0 -af replaygain -f null - <$OUT/lib.list'")
            lr=NA; [ "$lg" = NA ] || lr=$(calc "$lg / $q")
            # shellcheck disable=SC2086
            m=$(peakrss "$QUELMOR" -q -s s -j "$n" $LIB)
            row "$n" "$q" "$(calc "$q1 / $q")" "$ff" "$(calc "$ff / $q")" "$lr" "$m"
        done
        # The same files as 8 album folders of 7 (--recursive: one group per
        # folder), at -j 1 and at 5 and one per usable processor.
        R="$OUT/albums"
        if [ ! -d "$R" ]; then
            rm -rf "$R.part"
            k=0
            while read -r f; do
                a="$R.part/album$((k % 8))"; mkdir -p "$a"; cp "$f" "$a/"; k=$((k + 1))
            done <"$OUT/lib.list"
            mv "$R.part" "$R"
        fi
        r1=$(median "$QUELMOR -q -s s -j 1 --recursive $R")
        line="[parallel] --recursive over 8 folders of 7 files: -j 1 ${r1}s"
        for n in 5 "$all"; do
            rn=$(median "$QUELMOR -q -s s -j $n --recursive $R")
            line="$line; -j $n ${rn}s (speed-up x$(calc "$r1 / $rn"))"
        done
        say "$line"
        mklong
        say "[parallel] one 60-minute file: wall s and peak RSS KiB at -j 1 and -j 2, speed-up -j 2 over -j 1"
        FULLREPS=$REPS; [ "$REPS" -gt 3 ] && REPS=3  # a 60-minute file takes seconds per run
        for f in long.mp3 long.m4a; do
            t1=$(median "$QUELMOR -q -s s -j 1 $C/$f"); m1=$(peakrss "$QUELMOR" -q -s s -j 1 "$C/$f")
            t2=$(median "$QUELMOR -q -s s -j 2 $C/$f"); m2=$(peakrss "$QUELMOR" -q -s s -j 2 "$C/$f")
            say "  $f: -j 1 ${t1}s ${m1} KiB; -j 2 ${t2}s ${m2} KiB; speed-up x$(calc "$t1 / $t2")"
        done
        REPS=$FULLREPS ;;
    library)
        # 200 files in 20 album folders (with a cover and a text file each):
        # the first --recursive -r run measures and changes every file, the
        # second finds every record complete and decodes nothing.
        L="$OUT/work/library"; rm -rf "$OUT/work"; mkdir -p "$L"
        n=0
        for a in $(seq -w 1 20); do
            mkdir -p "$L/album$a"
            printf 'track list\n' > "$L/album$a/notes.txt"
            printf 'cover' > "$L/album$a/cover.jpg"
            for t in $(seq -w 1 10); do
                # shellcheck disable=SC2086
                set -- $MP3S $M4AS
                shift $((n % $#)); f=$1; n=$((n + 1))
                cp "$C/$f" "$L/album$a/$t-$f"
            done
        done
        start=$(date +%s.%N)
        "$QUELMOR" -q -j 1 --recursive -r -c "$L" >/dev/null
        first=$(calc "$(date +%s.%N) - $start")
        again=$(median "$QUELMOR -q -j 1 --recursive -r -c $L")
        say "[library] 200 files in 20 folders, -j 1 --recursive -r: first run ${first}s, second run ${again}s ($(calc "100 * $again / $first") % of the first)" ;;
    r128)
        # EBU R128 analysis beside loudgain (which always measures the true
        # peak), one thread each, tracks and album of the same files.
        # shellcheck disable=SC2086
        fresh $MP3S $M4AS
        for set in "mp3:$MP3S" "m4a:$M4AS"; do
            kind=${set%%:*}
            W=""; for f in ${set#*:}; do W="$W $OUT/work/$f"; done
            # shellcheck disable=SC2086
            audio=$(secs $W)
            say "[r128 $kind] analysis, audio ${audio}s (wall s, audio s per wall s, loudgain/quelmor)"
            lg=$(median "loudgain -q -a -s s$W")
            r=$(median "$QUELMOR -j 1 -q --r128 -s s$W")
            tp=$(median "$QUELMOR -j 1 -q --r128 --true-peak -s s$W")
            rg=$(median "$QUELMOR -j 1 -q -s s$W")
            say "  loudgain -a (true peak)   ${lg}s  $(calc "$audio / $lg")"
            say "  quelmor --r128            ${r}s  $(calc "$audio / $r")  ratio $(calc "$lg / $r")"
            say "  quelmor --r128 --true-peak ${tp}s  $(calc "$audio / $tp")  ratio $(calc "$lg / $tp")"
            say "  quelmor (ReplayGain 1)    ${rg}s  $(calc "$audio / $rg")  ratio $(calc "$lg / $rg")"
            # shellcheck disable=SC2086
            say "  peak RSS KiB: quelmor --r128 $(peakrss "$QUELMOR" -j 1 -q --r128 --true-peak -s s $W)  loudgain $(peakrss loudgain -q -a -s s $W)"
        done
        # The true peak of a 60-minute MP3 beside loudgain's (at most 3 runs).
        mklong
        FULLREPS=$REPS; [ "$REPS" -gt 3 ] && REPS=3
        lg=$(median "loudgain -q -a -s s $C/long.mp3")
        tp=$(median "$QUELMOR -j 1 -q --r128 --true-peak -s s $C/long.mp3")
        say "[r128 long.mp3] loudgain -a ${lg}s, quelmor --r128 --true-peak ${tp}s, ratio $(calc "$lg / $tp")"
        REPS=$FULLREPS ;;
    aaclong)
        # AAC analysis beside ffmpeg's decode + replaygain, one thread each,
        # from 1 to 60 minutes: four 1-minute files (stereo at 44.1 and 48
        # kHz, mono, 5.1) and LC 128 kbit/s stereo files of 30 and 60
        # minutes, the 1-minute source looped; the 30-minute one also as a
        # raw ADTS stream.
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
        [ -f "$C/lc30.aac" ] || ffmpeg -nostdin -v error -y -stream_loop 29 -i "$OUT/src/st44.wav" \
            -c:a aac -b:a 128k -f adts "$C/lc30.aac"
        say "[aaclong] analysis, quelmor -j 1 -q -s s beside ffmpeg (wall s, ratio ffmpeg/quelmor, peak RSS KiB)"
        FULLREPS=$REPS
        for f in lc1.m4a lc48.m4a mono1.m4a surround1.m4a lc30.m4a lc60.m4a lc30.aac; do
            fresh "$f"
            case $f in lc30.m4a | lc60.m4a | lc30.aac) [ "$FULLREPS" -gt 3 ] && REPS=3 ;; *) REPS=$FULLREPS ;; esac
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
