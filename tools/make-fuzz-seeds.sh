#!/bin/sh
# Makes the seed corpora of the fuzz targets: short MP3 and MP4 files made
# with lame and ffmpeg, their access units and tags, and crafted bytes.
# Usage: sh tools/make-fuzz-seeds.sh OUTDIR   (one folder per target inside)
set -eu
OUT=${1:?usage: make-fuzz-seeds.sh OUTDIR}
PY=/usr/bin/python3
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quelmor-seeds.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
for t in mp3frames mp3decoder apetag mp4box aacwalk wholefile id3v2 journal ogg flac; do mkdir -p "$OUT/$t"; done

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

# A short two-tone signal; the channels differ so that stereo coding has work.
ff -f lavfi -i "sine=frequency=440:duration=0.4:sample_rate=44100" \
   -f lavfi -i "sine=frequency=660:duration=0.4:sample_rate=44100" \
   -filter_complex "[0][1]amerge=inputs=2,volume=0.5" -ac 2 "$WORK/s44.wav"

mp3() {  # name, lame options...
    name=$1; shift
    lame --quiet "$@" "$WORK/s44.wav" "$WORK/$name.mp3"
}
mp3 m1js -b 128 -m j
mp3 m1s_crc -b 96 -m s -p
mp3 m1mono -b 64 -m m
mp3 m1dual -b 128 -m d
mp3 m1vbr -V 6
mp3 m1noinfo -b 112 -t
mp3 m2js --resample 22.05 -b 32 -m j
mp3 m2mono_crc --resample 16 -b 24 -m m -p
mp3 m25 --resample 11.025 -b 16 -m j
mp3 m25vbr --resample 8 -V 8
mp3 m1high -b 320 -m s -q 0
mp3 m1free --freeformat -b 400 -m j
mp3 m2free_crc --freeformat --resample 22.05 -b 72 -m m -p

# Taken apart and put together by hand: tags, cuts, junk between frames.
"$PY" - "$WORK" <<'EOF'
import os, struct, sys
w = sys.argv[1]
def rd(n): return open(os.path.join(w, n + ".mp3"), "rb").read()
def wr(n, b): open(os.path.join(w, n + ".mp3"), "wb").write(b)
def ape(items, header=True):
    body = b"".join(struct.pack("<II", len(v), 0) + k + b"\0" + v for k, v in items)
    def hf(flags): return b"APETAGEX" + struct.pack("<IIII", 2000, len(body) + 32, len(items), flags) + b"\0" * 8
    return (hf(0xA0000000) if header else b"") + body + hf(0x80000000 if header else 0)
def id3v1(title): return b"TAG" + title.ljust(30, b"\0")[:30] + b"\0" * 94 + b"\x0c"
def lyrics3(text):
    body = b"LYRICSBEGIN" + b"IND00003110" + b"LYR" + b"%05d" % len(text) + text
    return body + b"%06d" % len(body) + b"LYRICS200"
def id3v2(size):
    return b"ID3\x03\x00\x00" + bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127]) + b"\0" * size
gain = [(b"REPLAYGAIN_TRACK_GAIN", b"-3.450000 dB"), (b"REPLAYGAIN_TRACK_PEAK", b"0.812345"),
        (b"REPLAYGAIN_ALBUM_GAIN", b"+1.250000 dB"), (b"REPLAYGAIN_ALBUM_PEAK", b"0.912345"),
        (b"TAVRICK_UNDO", b"+003,+003,N"), (b"TAVRICK_MINMAX", b"098,211"),
        (b"TAVRICK_ALBUM_MINMAX", b"090,215")]
a = rd("m1js")
wr("tag_ape", a + ape(gain + [(b"Artist", b"someone")]))
wr("tag_ape_noheader_id3v1", a + ape(gain[:3], header=False) + id3v1(b"t"))
wr("tag_ape_lyrics_id3v1", a + ape(gain) + lyrics3(b"la la la") + id3v1(b"song"))
wr("tag_id3v2_id3v1", id3v2(300) + rd("m2js") + id3v1(b"x"))
wr("cut_mid_frame", a[: len(a) // 2 + 37])
wr("cut_mid_tag", (a + ape(gain))[:-20])
m = rd("m1s_crc")
wr("junk_between", m[:900] + b"\xff\xfb\x00junk" * 8 + m[900:])
wr("layer2_header", b"\xff\xfd\x90\x00" + b"\0" * 400)
wr("id3v2_past_end", b"ID3\x04\x00\x00\x00\x00\x7f\x7f" + a[:200])
open(os.path.join(w, "tail_ape.bin"), "wb").write(b"\0" * 64 + ape(gain) + lyrics3(b"x") + id3v1(b"y"))
open(os.path.join(w, "tail_lyrics.bin"), "wb").write(b"\0" * 64 + lyrics3(b"words") + id3v1(b"z"))
EOF

for f in "$WORK"/*.mp3; do
    b=$(basename "$f" .mp3)
    cp "$f" "$OUT/mp3frames/$b"
    cp "$f" "$OUT/wholefile/$b.mp3"
    # The decoder target reads its first byte as the piece size.
    { printf '\000'; cat "$f"; } >"$OUT/mp3decoder/$b.whole"
    { printf '\045'; cat "$f"; } >"$OUT/mp3decoder/$b.pieces"
done
for b in tag_ape tag_ape_noheader_id3v1 tag_ape_lyrics_id3v1 tag_id3v2_id3v1 cut_mid_tag; do
    # The tag reader only looks at the end: the last frames and the tags.
    tail -c 1200 "$WORK/$b.mp3" >"$OUT/apetag/$b"
done
cp "$WORK/tail_ape.bin" "$WORK/tail_lyrics.bin" "$OUT/apetag/"

# MP4/M4A files: mono and stereo AAC-LC, movie box first or last, a
# 960-sample frame rate and stored ReplayGain items.
m4a() {  # name, ffmpeg output options...
    name=$1; shift
    ff -i "$WORK/s44.wav" -t 0.25 -c:a aac "$@" "$WORK/$name.m4a"
}
m4a stereo -b:a 96k
m4a mono -ac 1 -b:a 48k -movflags +faststart
m4a rate22 -ar 22050 -b:a 32k
m4a six -af "pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1" -b:a 192k
cp "$WORK/stereo.m4a" "$WORK/tagged.m4a"
"$PY" - "$WORK/tagged.m4a" <<'EOF'
import sys
from mutagen.mp4 import MP4, MP4FreeForm
f = MP4(sys.argv[1])
for k, v in (("replaygain_track_gain", b"-2.10 dB"), ("replaygain_track_peak", b"0.700000"),
             ("replaygain_undo", b"+2,+2"), ("replaygain_track_minmax", b"100,200")):
    f["----:com.apple.iTunes:" + k] = [MP4FreeForm(v)]
f.save()
EOF
for f in "$WORK"/*.m4a; do
    b=$(basename "$f" .m4a)
    cp "$f" "$OUT/mp4box/$b"
    cp "$f" "$OUT/wholefile/$b.m4a"
done
head -c 3000 "$WORK/stereo.m4a" >"$OUT/mp4box/cut_in_box"

# Raw access units from ADTS streams, behind the three bytes that choose the
# stream configuration: object type index (1 = LC), channel configuration
# and sampling index, frame-length and resilience flags.
adts() {  # name, config bytes (octal escapes), ffmpeg output options...
    name=$1 cfg=$2; shift 2
    ff -i "$WORK/s44.wav" -t 0.25 -c:a aac "$@" -f adts "$WORK/$name.aac"
    "$PY" - "$WORK/$name.aac" "$OUT/aacwalk/$name" "$cfg" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
cfg = bytes(int(x, 8) for x in sys.argv[3].split("\\")[1:])
pos, n = 0, 0
while pos + 7 <= len(data) and n < 6:
    length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
    head = 7 if data[pos + 1] & 1 else 9
    unit = data[pos + head: pos + length]
    if n >= 2:  # past the encoder's start-up units
        open("%s.%d" % (sys.argv[2], n), "wb").write(cfg + unit)
    pos += length
    n += 1
EOF
}
adts lc_stereo '\001\044\000' -b:a 96k
adts lc_mono '\001\024\000' -ac 1 -b:a 48k
adts lc_22k '\001\047\000' -ar 22050 -b:a 32k
adts lc_six '\001\144\000' -af "pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1" -b:a 192k
# Whole ADTS streams, for the runs over a whole file.
for f in "$WORK"/lc_*.aac; do cp "$f" "$OUT/wholefile/$(basename "$f")"; done
# A few crafted units: one mono element with zero gain, an empty fill, junk.
printf '\001\024\000\000\000\000\000\000\000' >"$OUT/aacwalk/crafted_sce"
printf '\003\024\016\377\377\377\377\377\377\377' >"$OUT/aacwalk/crafted_er"
printf '\005\024\001\040\000\000\000\000\000\000' >"$OUT/aacwalk/crafted_ld"

# ID3v2 tags of every version, as mutagen writes them and crafted: the
# first byte picks the version and the ReplayGain frames to write.
$PY - "$OUT/id3v2" <<'PYEOF'
import io, sys
from mutagen.id3 import ID3, TIT2, TXXX, APIC, USLT, COMM
out = sys.argv[1]
def tag(version, frames, padding):
    t = ID3()
    for f in frames: t.add(f)
    b = io.BytesIO()
    t.save(b, v2_version=version, padding=lambda info: padding)
    return b.getvalue()
frames = [TIT2(encoding=3, text="title"), TXXX(encoding=1, desc="replaygain_track_gain", text="+1.00 dB"),
          APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=bytes(range(256))),
          USLT(encoding=1, lang="eng", desc="", text="words"), COMM(encoding=0, lang="eng", desc="", text="c")]
seeds = {"v3": tag(3, frames, 64), "v4": tag(4, frames, 0), "v3tight": tag(3, frames[:2], 0),
         "v22": b"ID3\x02\x00\x00\x00\x00\x00\x17TT2\x00\x00\x04\x00Old" + bytes(10),
         "v4footer": b"ID3\x04\x00\x10\x00\x00\x00\x0eTIT2\x00\x00\x00\x04\x00\x00\x00abc3DI\x04\x00\x10\x00\x00\x00\x0e",
         "none": b""}
for name, b in seeds.items():
    for first in (0x00, 0xF1, 0x32):
        open("%s/%s_%02x" % (out, name, first), "wb").write(bytes([first]) + b)
PYEOF

# Journals of the target's 4096-byte file (bytes 1 + 7i): ranges of a
# change in place, a grown tail with its new length, and a copy. The first
# byte steers the target (its own identity, the decoy copy's, the new bytes
# written first); the target makes the checksums right.
$PY - "$OUT/journal" <<'PYEOF'
import struct, sys
out = sys.argv[1]
file = bytes((1 + 7 * i) & 255 for i in range(4096))
def header(kind, name=b""):
    return b"QMJOURN2" + kind + bytes(3) + struct.pack("<QQQqqI", 0, 0, 4096, 0, 0, len(name)) + name + bytes(8)
def record(tag, payload):
    return tag + struct.pack("<I", len(payload)) + payload + bytes(8)
def batch(ranges):
    body = struct.pack("<I", len(ranges))
    for off, before, after in ranges:
        body += struct.pack("<QII", off, len(before), len(after)) + before + after
    return record(b"QMJB", body)
pairs = batch([(100, file[100:102], b"\x55\x66"), (2000, file[2000:2002], b"\x01\x02")])
tail = batch([(4000, file[4000:], bytes(range(200)))]) + record(b"QMJS", struct.pack("<Q", 4200))
copy = header(b"C", b".in.mp3.quelmor-0123456789ab") + record(b"QMJC", bytes(16))
seeds = {"pairs": header(b"P") + pairs, "tail": header(b"P") + pairs + tail, "copy": copy}
for name, b in seeds.items():
    for first in (0x00, 0x05, 0x07, 0x03):
        open("%s/%s_%02x" % (out, name, first), "wb").write(bytes([first]) + b)
PYEOF

# Short Ogg Opus and Vorbis files from opusenc and oggenc (mono, stereo,
# surround with a channel mapping table), one of them cut, two chained.
ff -f lavfi -i "sine=frequency=440:duration=0.2:sample_rate=48000" -ac 1 "$WORK/o1.wav"
ff -i "$WORK/s44.wav" -t 0.2 "$WORK/o2.wav"
ff -f lavfi -i "sine=frequency=330:duration=0.1:sample_rate=48000" -ac 6 "$WORK/o6.wav"
opusenc --quiet --bitrate 24 "$WORK/o1.wav" "$OUT/ogg/mono.opus"
opusenc --quiet --bitrate 32 --comment "R128_TRACK_GAIN=-512" "$WORK/o2.wav" "$OUT/ogg/stereo.opus"
opusenc --quiet --bitrate 48 "$WORK/o6.wav" "$OUT/ogg/surround.opus"
oggenc --quiet -q 0 -o "$OUT/ogg/stereo.ogg" "$WORK/o2.wav"
head -c 1500 "$OUT/ogg/stereo.opus" >"$OUT/ogg/cut.opus"
cat "$OUT/ogg/mono.opus" "$OUT/ogg/stereo.opus" >"$OUT/ogg/chained.opus"

# Short FLAC files (padding, none, a seek table and a picture, no
# comment), each behind first bytes for a short and a long value.
flacseed() {  # name, flac options...
    name=$1; shift
    flac -s -f -T "ARTIST=someone" "$@" -o "$WORK/$name.flac" "$WORK/o1.wav" 2>/dev/null
}
flacseed pad -P 512
flacseed nopad --no-padding
flacseed seek --no-padding -S 1x
cp "$WORK/pad.flac" "$WORK/nocomment.flac"
metaflac --remove --block-type=VORBIS_COMMENT "$WORK/nocomment.flac"
for f in pad nopad seek nocomment; do
    for first in 05 c8; do
        { printf "\\$(printf %o 0x$first)"; head -c 12000 "$WORK/$f.flac"; } >"$OUT/flac/${f}_$first"
    done
done

echo "fuzz seeds in $OUT:"
for t in mp3frames mp3decoder apetag mp4box aacwalk wholefile id3v2 journal ogg flac; do
    echo "  $t: $(ls "$OUT/$t" | wc -l) files, $(cat "$OUT/$t"/* | wc -c) bytes"
done
