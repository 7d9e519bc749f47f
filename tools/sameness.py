#!/usr/bin/python3
# Shows that two quelmor programs behave the same: see sameness.sh.
#
# Fixtures are made once with lame and ffmpeg (and mutagen for a foreign APE
# tag). Every case of the table copies all of them into two fresh folders,
# runs its steps with OLD in one folder and NEW in the other (same relative
# names, same arguments, same standard input, same program name "quelmor"),
# and compares standard output, standard error and exit status of every step
# and, at the end, the names, modes and bytes of every file in the folder.
# The creation and modification times of the MP4 movie, track and media
# headers are masked; the file times are compared for the cases with -p.
import difflib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

FIXTURE_TIME = 1000000000  # every fixture's access and modification time
RUN_TIMEOUT = 120


def die(text):
    sys.stderr.write("sameness: " + text + "\n")
    sys.exit(2)


def run_tool(args, **kw):
    r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        die("%s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))


# ---------------------------------------------------------------- fixtures

def signal(channels, rate, seconds, amplitude):
    left = "%g*(0.55+0.45*sin(2*PI*0.7*t))*(0.7*sin(2*PI*440*t)+0.3*sin(2*PI*1330*t))" % amplitude
    right = "%g*(0.55+0.45*cos(2*PI*0.4*t))*(0.6*sin(2*PI*554*t)+0.4*sin(2*PI*2210*t))" % amplitude
    src = "aevalsrc=" + left + ("" if channels == 1 else "|" + right) + ":s=%d:d=%g" % (rate, seconds)
    return src


def make_mp3(d, name, mode="j", rate=44100, bitrate=128, seconds=2.0, amplitude=0.3, extra=()):
    wav = os.path.join(d, name + ".wav")
    run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
              signal(1 if mode == "m" else 2, rate, seconds, amplitude), "-c:a", "pcm_s16le", wav])
    args = ["lame", "--quiet", "-m", mode, "--resample", "%g" % (rate / 1000.0)]
    if "-V" not in extra:
        args += ["-b", str(bitrate)]
    run_tool(args + list(extra) + [wav, os.path.join(d, name)])
    os.remove(wav)


def make_m4a(d, name, channels, seconds=2.0, level=0.5, tagged=False):
    freqs = [440, 554, 330, 660, 250, 60]
    parts = []
    for c in range(channels):
        lv = level * (1.0 - 0.12 * c)
        parts.append("%g*sin(2*PI*%d*t)*(0.8+0.2*sin(2*PI*%g*t))+%g*sin(2*PI*%d*t)+%g*(2*random(%d)-1)"
                     % (lv, freqs[c], 0.3 + 0.2 * c, lv / 4, 3000 + 700 * c, lv / 2, c))
    src = "aevalsrc=" + "|".join(parts) + ":s=44100:d=%g" % seconds + (":c=5.1" if channels == 6 else "")
    out = os.path.join(d, name)
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", src]
    if tagged:
        cover = os.path.join(d, "cover.png")
        run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=blue:s=16x16:d=1",
                  "-frames:v", "1", cover])
        args += ["-i", cover, "-map", "0:a", "-map", "1", "-c:v", "copy", "-disposition:v", "attached_pic",
                 "-metadata", "title=A Title", "-metadata", "artist=Some Artist"]
    args += ["-c:a", "aac", "-b:a", "96k", out]
    run_tool(args)
    if tagged:
        os.remove(cover)


def id3v2_tag(title):
    """An ID3v2.4 tag holding one TIT2 frame."""
    body = b"\x03" + title.encode()
    frame = b"TIT2" + bytes([0, 0, 0, len(body)]) + b"\0\0" + body
    size = len(frame)
    return b"ID3\x04\x00\x00" + bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127]) + frame


def make_adts(d, name, channels, seconds=2.0, id3=False):
    """An ADTS stream: the M4A recipe's signal, no container."""
    make_m4a(d, name + ".m4a", channels, seconds=seconds)
    out = os.path.join(d, name)
    run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", out + ".m4a", "-c", "copy", "-f", "adts", out])
    os.remove(out + ".m4a")
    if id3:
        data = open(out, "rb").read()
        open(out, "wb").write(id3v2_tag("quelmor test") + data)


def boxes(data, start, end):
    """(type, header start, payload start, box end) of the boxes in data[start:end]."""
    pos = start
    while pos + 8 <= end:
        size, = struct.unpack(">I", data[pos:pos + 4])
        kind = bytes(data[pos + 4:pos + 8])
        head = 8
        if size == 1:
            if pos + 16 > end:
                return
            size, = struct.unpack(">Q", data[pos + 8:pos + 16])
            head = 16
        elif size == 0:
            size = end - pos
        if size < head or pos + size > end:
            return
        yield kind, pos, pos + head, pos + size
        pos += size


def break_box(path, kind):
    """Gives the first `kind` box inside the movie a size past the end of its parent."""
    data = bytearray(open(path, "rb").read())

    def walk(start, end):
        for k, at, payload, stop in boxes(data, start, end):
            if k == kind:
                data[at:at + 4] = struct.pack(">I", stop - at + 1000)
                return True
            if k in (b"moov", b"trak", b"mdia", b"minf", b"stbl") and walk(payload, stop):
                return True
        return False

    if not walk(0, len(data)):
        die("no %s box in %s" % (kind.decode(), path))
    open(path, "wb").write(data)


def make_fixtures(d):
    make_mp3(d, "j.mp3")                                            # MPEG-1 joint stereo, CBR with an Info frame
    make_mp3(d, "s.mp3", mode="s")                                  # MPEG-1 stereo
    make_mp3(d, "dual.mp3", mode="d", seconds=1.0)                  # dual channel
    make_mp3(d, "mc.mp3", mode="m", bitrate=64, extra=("-p",))      # mono with CRC
    make_mp3(d, "sc.mp3", mode="s", extra=("-p",))                  # stereo with CRC
    make_mp3(d, "m2.mp3", mode="s", rate=22050, bitrate=64)         # MPEG-2
    make_mp3(d, "m25.mp3", mode="m", rate=11025, bitrate=32)        # MPEG-2.5 mono
    make_mp3(d, "m25j.mp3", mode="j", rate=11025, bitrate=32)       # MPEG-2.5 joint
    make_mp3(d, "vbr.mp3", extra=("-V", "4"))                       # VBR with a Xing frame
    make_mp3(d, "noinfo.mp3", mode="s", extra=("-t",))              # CBR without an Info frame
    make_mp3(d, "free.mp3", bitrate=400, seconds=1.5, extra=("--freeformat",))
    make_mp3(d, "id3.mp3", mode="s", extra=("--add-id3v2", "--tt", "quelmor test"))  # ID3v2 and ID3v1
    make_mp3(d, "v1.mp3", mode="s", seconds=1.0, extra=("--id3v1-only", "--tt", "quelmor test"))
    make_mp3(d, "ape.mp3", mode="s", seconds=1.0, extra=("--id3v1-only", "--tt", "quelmor test"))
    from mutagen.apev2 import APEv2
    tag = APEv2()
    tag["Artist"] = "Some Artist"
    tag["Comment"] = "an item another program wrote"
    tag.save(os.path.join(d, "ape.mp3"))                            # a foreign APE tag before the ID3v1 tag
    make_mp3(d, "loud.mp3", mode="s", amplitude=1.0)                # near full scale: changes up may clip
    make_mp3(d, "short.mp3", mode="s", seconds=0.02)                # very few samples
    make_m4a(d, "am.m4a", 1)
    make_m4a(d, "as.m4a", 2)
    make_m4a(d, "a51.m4a", 6, seconds=1.0)
    make_m4a(d, "at.m4a", 2, seconds=1.0, tagged=True)              # metadata and cover art
    # Damaged and foreign files.
    j = open(os.path.join(d, "j.mp3"), "rb").read()
    open(os.path.join(d, "trunc.mp3"), "wb").write(j[:len(j) * 3 // 5 + 37])
    open(os.path.join(d, "garbage.mp3"), "wb").write(bytes(random.Random(16).getrandbits(8) for _ in range(20000)))
    open(os.path.join(d, "notes.txt"), "wb").write(b"Not audio at all.\n" * 40)
    shutil.copyfile(os.path.join(d, "notes.txt"), os.path.join(d, "notes.m4a"))
    shutil.copyfile(os.path.join(d, "as.m4a"), os.path.join(d, "badbox.m4a"))
    break_box(os.path.join(d, "badbox.m4a"), b"stsz")
    run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", os.path.join(d, "as.m4a"), "-c", "copy",
              "-movflags", "frag_keyframe+empty_moov", os.path.join(d, "frag.m4a")])
    make_adts(d, "a.aac", 2)
    make_adts(d, "am.aac", 1)
    make_adts(d, "a51.aac", 6, seconds=1.0)
    make_adts(d, "aid3.aac", 2, seconds=1.0, id3=True)               # an ID3v2 tag before the frames
    # Folders for --recursive: one album per folder, a folder inside a folder.
    for folder, names in (("lib/one", ["j.mp3", "s.mp3"]), ("lib/two", ["as.m4a", "am.m4a", "a.aac"]),
                          ("lib/two/deep", ["m2.mp3", "mc.mp3"]), ("lib/bad", ["trunc.mp3", "notes.txt"])):
        os.makedirs(os.path.join(d, folder))
        for name in names:
            shutil.copyfile(os.path.join(d, name), os.path.join(d, folder, name))
    listed = ["j.mp3", "as.m4a", "a.aac", "missing.mp3", "s.mp3"]
    open(os.path.join(d, "names.txt"), "w").write("".join(n + "\n" for n in listed))
    open(os.path.join(d, "names0.txt"), "w").write("".join(n + "\0" for n in listed))
    for root, dirs, files in os.walk(d):
        for name in dirs + files:
            os.utime(os.path.join(root, name), (FIXTURE_TIME, FIXTURE_TIME))


# ---------------------------------------------------------------- cases

MP3 = ["j.mp3", "s.mp3", "dual.mp3", "mc.mp3", "sc.mp3", "m2.mp3", "m25.mp3", "m25j.mp3", "vbr.mp3", "noinfo.mp3",
       "free.mp3", "id3.mp3", "v1.mp3", "ape.mp3", "loud.mp3", "short.mp3"]
M4A = ["am.m4a", "as.m4a", "a51.m4a", "at.m4a"]
DAMAGED = ["trunc.mp3", "garbage.mp3", "notes.txt", "missing.mp3", "missing.m4a"]
FATAL = ["badbox.m4a", "frag.m4a", "notes.m4a"]  # each stops the whole run
SOME = ["j.mp3", "s.mp3", "mc.mp3", "m2.mp3", "m25.mp3", "vbr.mp3", "free.mp3", "ape.mp3"]
MIXED = ["j.mp3", "as.m4a", "s.mp3", "am.m4a", "a51.m4a"]
CLIP = ["loud.mp3", "as.m4a"]
STEREO = ["s.mp3", "sc.mp3", "noinfo.mp3"]
ADTS = ["a.aac", "am.aac", "a51.aac", "aid3.aac"]


def case(name, *steps, times=False):
    """steps: argument lists, or (argument list, standard input) pairs."""
    norm = [(s, b"") if isinstance(s, list) else s for s in steps]
    return {"name": name, "steps": norm, "times": times}


def cases():
    t = []
    # Requests that need no file, and option errors.
    for args in ([], ["-h"], ["-?", "wrap"], ["-v", "-r", "j.mp3"], ["-s", "x", "j.mp3"], ["-g"], ["-l", "1"],
                 ["-r", "-o"], ["-e", "-z", "--", "j.mp3"]):
        t.append(case("usage " + " ".join(args), args))
    # Plain analysis of every single file, damaged ones included.
    for f in MP3 + M4A + DAMAGED + FATAL:
        t.append(case("analysis " + f, [f]))
    for f in FATAL:
        t.append(case("changes of " + f, ["-g", "1", f], ["-r", "-c", f], ["-s", "d", f], ["-u", f]))
        t.append(case(f + " among other files", ["-r", "-c", "j.mp3", f, "s.mp3"], ["-g", "1", "as.m4a", f]))
    t += [
        case("album analysis", MP3),
        case("album analysis -o", ["-o"] + MP3 + M4A),
        case("damaged files among good ones", ["j.mp3"] + DAMAGED + ["as.m4a"]),
        case("mixed analysis", MIXED),
        case("-r then -u", ["-r", "-c"] + SOME + M4A, ["-u"] + SOME + M4A),
        case("-r asks before a change that may clip", ["-r", "-m", "12"] + SOME),
        case("-a then -u", ["-a", "-c"] + SOME, ["-u"] + SOME),
        case("-a mixed then -u", ["-a", "-c"] + MIXED, ["-u"] + MIXED),
        case("-a -k", ["-a", "-k", "-m", "14", "loud.mp3", "j.mp3", "as.m4a"]),
        case("-r -k", ["-r", "-k", "-m", "14"] + CLIP + ["j.mp3"]),
        case("-k analysis", ["-k", "loud.mp3", "j.mp3"]),
        case("-m 3", ["-m", "3"] + SOME, ["-m", "-2", "-r", "-c"] + SOME),
        case("-d", ["-d", "2.5"] + SOME, ["-d", "-4.5", "-r", "-c"] + SOME + M4A),
        case("-d -a", ["-d", "-3.25", "-a", "-c", "-o"] + MIXED),
        case("-g 3 then -u", ["-g", "3"] + MP3 + M4A, ["-u"] + MP3 + M4A),
        case("-g -4 then -u", ["-g", "-4"] + MP3 + M4A, ["-u"] + MP3 + M4A),
        case("-g on damaged files", ["-g", "2"] + DAMAGED),
        case("-r on damaged files", ["-r", "-c"] + DAMAGED),
        case("-a on damaged files", ["-a", "-c", "j.mp3"] + DAMAGED),
        case("-u on untouched files", ["-u"] + SOME + M4A + DAMAGED),
        case("-l 0 then -u", ["-l", "0", "2"] + STEREO, ["-u"] + STEREO),
        case("-l 1", ["-l", "1", "-3", "s.mp3", "m2.mp3", "id3.mp3"], ["-l", "1", "1", "s.mp3"], ["-s", "c", "s.mp3"]),
        case("-l refused", ["-l", "0", "2", "j.mp3", "mc.mp3", "m25.mp3", "vbr.mp3", "dual.mp3", "as.m4a", "am.m4a"]),
        case("-g then -l", ["-g", "3", "-l", "1", "2", "s.mp3"]),
        case("-s c after analysis", SOME + M4A, ["-s", "c"] + SOME + M4A, ["-s", "c", "-o"] + SOME + M4A),
        case("-s c on untouched files", ["-s", "c"] + MP3 + M4A + DAMAGED),
        case("-s c after changes", ["-r", "-c"] + SOME + M4A, ["-g", "1"] + SOME + M4A, ["-s", "c"] + SOME + M4A),
        case("-s d after -r", ["-r", "-c"] + SOME + M4A, ["-s", "d"] + SOME + M4A),
        case("-s d on untouched files", ["-s", "d"] + MP3 + M4A + DAMAGED),
        case("-s s", ["-s", "s", "-r", "-c"] + SOME + M4A, ["-s", "s"] + SOME),
        case("-s r after analysis", SOME + M4A, ["-s", "r"] + SOME + M4A, ["-s", "r", "-a", "-c"] + SOME),
        case("-s r after -r", ["-r", "-c"] + SOME, ["-s", "r", "-r", "-c"] + SOME, ["-u"] + SOME),
        case("stored album values reused", SOME, ["-a", "-c"] + SOME, SOME[:3]),
        case("-t", ["-t", "-g", "2"] + SOME + M4A, ["-t", "-r", "-c"] + SOME + M4A, ["-t", "-u"] + SOME + M4A),
        case("-p", ["-p", "-g", "2"] + SOME + M4A, ["-p", "-r", "-c"] + SOME + M4A, ["-p", "-u"] + SOME + M4A,
             times=True),
        case("-p -t", ["-p", "-t", "-a", "-c"] + MIXED, ["-p", "-s", "d"] + MIXED, times=True),
        case("-c -r -m 14", ["-c", "-r", "-m", "14"] + CLIP + ["j.mp3"]),
        case("-o -r", ["-o", "-r", "-c"] + SOME + M4A),
        case("-o -a", ["-o", "-a", "-c"] + MIXED),
        case("-q", ["-q", "-r", "-c"] + SOME + M4A, ["-q", "-g", "1"] + SOME, ["-q", "-u"] + SOME + M4A),
        case("-x", ["-x"] + SOME + M4A, ["-x", "-r", "-c"] + SOME, ["-x", "-o"] + SOME),
        # Steps past 255 and below 0 for some frames of every file.
        case("-w", ["-w", "-g", "80"] + SOME, ["-w", "-g", "-150"] + SOME, ["-w", "-u"] + SOME),
        case("without -w", ["-g", "80"] + SOME, ["-g", "-150"] + SOME, ["-u"] + SOME),
        case("-w on M4A", ["-w", "-g", "2"] + M4A, ["-w", "-r", "-c"] + M4A),
        case("-f", ["-f"] + SOME, ["-f", "-g", "1"] + SOME, ["-f", "-u"] + SOME),
        case("-f on damaged files", ["-f"] + DAMAGED),
        case("-k alone", ["-k"] + SOME),
        case("a file named twice", ["j.mp3", "j.mp3", "as.m4a", "as.m4a"]),
        case("-g on a file named twice", ["-g", "1", "j.mp3", "j.mp3", "as.m4a", "as.m4a"], ["-u", "j.mp3", "as.m4a"]),
        case("-r on a file named twice", ["-r", "-c", "j.mp3", "s.mp3", "j.mp3", "as.m4a", "as.m4a"]),
        case("-a on a file named twice", ["-a", "-c", "j.mp3", "s.mp3", "j.mp3"]),
        case("an option among the names", ["j.mp3", "-r", "s.mp3"]),
    ]
    # ADTS streams: analysis, changes, records, and among other files.
    for f in ADTS:
        t.append(case("analysis " + f, [f]))
    t += [
        case("ADTS -r then -u", ["-r", "-c"] + ADTS, ["-s", "c"] + ADTS, ["-u"] + ADTS),
        case("ADTS -g then -u", ["-g", "2"] + ADTS, ["-u"] + ADTS, ["-g", "-3", "-t"] + ADTS),
        case("ADTS -a -o", ["-a", "-c", "-o"] + ADTS, ["-s", "d"] + ADTS),
        case("ADTS -l", ["-l", "1", "2", "a.aac"], ["-l", "0", "1", "am.aac"]),
        case("ADTS among other files", ["-r", "-c"] + MIXED + ADTS, ["-u"] + MIXED + ADTS),
    ]
    # Files at once: the same outcomes in the same order as one at a time.
    for jobs in ("1", "2", "5"):
        t.append(case("-j " + jobs, ["-j", jobs] + MP3 + M4A + ADTS + DAMAGED,
                      ["-j", jobs, "-r", "-c"] + SOME + M4A + ADTS, ["--jobs", jobs, "-u"] + SOME + M4A + ADTS))
    t += [
        case("-j -a", ["-j", "3", "-a", "-c"] + MIXED + ADTS),
        case("-j -o -k", ["-j", "4", "-o", "-k", "-r", "-m", "14"] + CLIP + ["j.mp3"]),
        case("-j 0", ["-j", "0"] + SOME),
        # Folders walked: one album per folder.
        case("--recursive analysis", ["--recursive", "lib"], ["--recursive", "-o", "lib/one", "lib/two"]),
        case("--recursive -a then -u", ["--recursive", "-a", "-c", "lib"], ["--recursive", "-u", "lib"]),
        case("--recursive -r -j", ["--recursive", "-r", "-c", "-j", "3", "lib", "j.mp3"]),
        case("--recursive on a missing folder", ["--recursive", "nothere", "lib/one"]),
        # Names read from a file or standard input.
        case("--files-from", ["--files-from", "names.txt"], ["--files-from", "names.txt", "-r", "-c", "s.mp3"]),
        case("--files-from --null", ["--files-from", "names0.txt", "--null", "-a", "-c"]),
        case("--files-from -", (["--files-from", "-", "-o"], b"j.mp3\nas.m4a\n\nmissing.m4a\n")),
        case("--files-from missing", ["--files-from", "nothere.txt", "j.mp3"]),
        # JSON lines.
        case("--json analysis", ["--json"] + MP3 + M4A + ADTS + DAMAGED),
        case("--json -r then -u", ["--json", "-r", "-c"] + SOME + M4A + ADTS, ["--json", "-u"] + SOME + M4A),
        case("--json -a", ["--json", "-a", "-c", "-o"] + MIXED),
        case("--json --recursive", ["--json", "--recursive", "-j", "2", "lib", "nothere"]),
        case("--json -g -s", ["--json", "-g", "1"] + SOME, ["--json", "-s", "c"] + SOME, ["--json", "-s", "d"] + SOME),
        case("--json --true-peak", ["--json", "--true-peak", "-r", "-c"] + MIXED),
        # R128 loudness.
        case("--r128 analysis", ["--r128"] + MP3 + M4A + ADTS),
        case("--r128 -r then -u", ["--r128", "-r", "-c"] + SOME + M4A + ADTS, ["--r128", "-s", "c"] + SOME + M4A,
             ["-u"] + SOME + M4A + ADTS),
        case("--r128 -a", ["--r128", "-a", "-c", "-o"] + MIXED),
        case("--target", ["--target", "-23", "-r", "-c"] + SOME, ["--target", "-40"] + SOME, ["--target"]),
        case("--true-peak", ["--true-peak"] + CLIP + SOME, ["--true-peak", "-a", "-k", "-m", "10"] + CLIP),
        case("--r128 after ReplayGain", ["-r", "-c"] + SOME, ["--r128"] + SOME, ["--r128", "-r", "-c"] + SOME),
        # ID3v2 frames for the MP3 results.
        case("--id3v2 -r then -u", ["--id3v2", "-r", "-c"] + MP3 + M4A + ADTS, ["-s", "c"] + MP3, ["-u"] + MP3),
        case("--id3v2 versions", ["--id3v2=3", "-a", "-c"] + SOME, ["--id3v2=4", "-r", "-c"] + SOME,
             ["--id3v2=5", "j.mp3"]),
        case("--id3v2 -s d", ["--id3v2", "-r", "-c"] + SOME, ["--id3v2", "-s", "d"] + SOME),
        case("--id3v2 -t -p", ["--id3v2", "-t", "-p", "-r", "-c"] + SOME, times=True),
        case("a misspelt long option", ["--jsn", "j.mp3"], ["j.mp3", "--jsn"]),
    ]
    answers = ((b"y\n" * 4, "yes"), (b"n\n" * 4, "no"), (b"", "end of input"), (b"x\nY\nn\n", "other, yes, no"))
    for answer, label in answers:
        t.append(case("clipping question -r, " + label, (["-r", "-m", "14"] + CLIP + ["j.mp3"], answer)))
        t.append(case("clipping question -a, " + label, (["-a", "-m", "14", "loud.mp3", "j.mp3"], answer)))
        t.append(case("clipping question -a M4A, " + label, (["-a", "-m", "14", "as.m4a", "at.m4a"], answer)))
    return t


# ---------------------------------------------------------------- comparing

def masked(data):
    """The bytes with the MP4 movie, track and media header times zeroed."""
    if data[4:8] != b"ftyp":
        return data
    out = bytearray(data)

    def walk(start, end):
        for kind, _, payload, stop in boxes(out, start, end):
            if kind in (b"moov", b"trak", b"mdia"):
                walk(payload, stop)
            elif kind in (b"mvhd", b"tkhd", b"mdhd") and payload + 4 <= stop:
                width = 8 if out[payload] == 1 else 4
                at = payload + 4
                if at + 2 * width <= stop:
                    out[at:at + 2 * width] = bytes(2 * width)

    walk(0, len(out))
    return bytes(out)


def snapshot(folder, times):
    """Every file and folder below `folder`, by relative name."""
    state = {}
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in dirs + sorted(files):
            path = os.path.join(root, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if os.path.isfile(path) else b""
            state[os.path.relpath(path, folder)] = (st.st_mode, masked(data), st.st_mtime_ns if times else None)
    return state


def text_lines(data):
    return [repr(line)[2:-1] for line in data.split(b"\n")]


def stream_diff(label, a, b):
    d = difflib.unified_diff(text_lines(a), text_lines(b), "OLD " + label, "NEW " + label, lineterm="", n=2)
    return "\n".join(d)


def file_diff(name, a, b):
    notes = []
    if a[0] != b[0]:
        notes.append("mode %o vs %o" % (a[0], b[0]))
    if a[1] != b[1]:
        x, y = a[1], b[1]
        first = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
        notes.append("bytes differ: sizes %d vs %d, first difference at offset %d" % (len(x), len(y), first))
    if a[2] != b[2]:
        notes.append("modification time %d vs %d ns" % (a[2], b[2]))
    return "file %s: %s" % (name, "; ".join(notes))


def run_side(program, folder, fixtures, c):
    shutil.copytree(fixtures, folder, copy_function=shutil.copy2)
    env = dict(os.environ, LC_ALL="C", TZ="UTC")
    results = []
    for args, stdin in c["steps"]:
        try:
            r = subprocess.run(["quelmor"] + args, executable=program, cwd=folder, input=stdin, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
            results.append((r.stdout, r.stderr, r.returncode))
        except subprocess.TimeoutExpired as e:
            results.append((e.stdout or b"", e.stderr or b"", "timed out after %d s" % RUN_TIMEOUT))
    return results, snapshot(folder, c["times"])


# The summary that ends standard error of a run over more than one file.
SUMMARY = re.compile(rb"Summary: \d+ files: [^\n]*\n(?:Failed: [^\n]*\n)*\Z")


def without_added_summary(old_err, new_err):
    """NEW's standard error without the summary that ends it, when OLD (an
    earlier program, which prints none) ends without one."""
    if SUMMARY.search(old_err):
        return new_err
    m = SUMMARY.search(new_err)
    return new_err[:m.start()] if m else new_err


def compare(index, c, old, new, fixtures, work):
    base = os.path.join(work, "case%03d" % index)
    os.mkdir(base)
    (ro, so) = run_side(old, os.path.join(base, "old"), fixtures, c)
    (rn, sn) = run_side(new, os.path.join(base, "new"), fixtures, c)
    problems = []
    for step, ((args, _), a, b) in enumerate(zip(c["steps"], ro, rn), 1):
        where = "step %d (quelmor %s)" % (step, " ".join(args))
        if a[2] != b[2]:
            problems.append("%s: exit status %s vs %s" % (where, a[2], b[2]))
        for label, x, y in (("stdout", a[0], b[0]), ("stderr", a[1], without_added_summary(a[1], b[1]))):
            if x != y:
                problems.append("%s: %s differs\n%s" % (where, label, stream_diff(label, x, y)))
    if sorted(so) != sorted(sn):
        problems.append("file names differ: OLD %s, NEW %s" % (sorted(so), sorted(sn)))
    for name in sorted(set(so) & set(sn)):
        if so[name] != sn[name]:
            problems.append(file_diff(name, so[name], sn[name]))
    shutil.rmtree(base)
    return problems


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: sameness.sh OLD_QUELMOR NEW_QUELMOR\n")
        return 2
    old, new = (os.path.abspath(p) for p in sys.argv[1:])
    for p in (old, new):
        if not (os.path.isfile(p) and os.access(p, os.X_OK)):
            die("not a program: " + p)
    for tool in ("lame", "ffmpeg"):
        if not shutil.which(tool):
            die(tool + " is needed to make the fixtures")
    work = tempfile.mkdtemp(prefix="quelmor-sameness-")
    try:
        fixtures = os.path.join(work, "fixtures")
        os.mkdir(fixtures)
        make_fixtures(fixtures)
        table = cases()
        jobs = int(os.environ.get("QUELMOR_JOBS", "0")) or min(8, os.cpu_count() or 2)
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            found = list(pool.map(lambda ic: compare(ic[0], ic[1], old, new, fixtures, work), enumerate(table)))
        failed = 0
        for c, problems in zip(table, found):
            print("%s: %s" % ("FAIL" if problems else "PASS", c["name"]))
            for p in problems:
                print("    " + p.replace("\n", "\n    "))
            failed += bool(problems)
        print("%d of %d cases the same%s" % (len(table) - failed, len(table), "" if not failed else
                                             "; %d differ" % failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
