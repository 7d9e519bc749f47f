// Test helpers for the MP4 layer: ffmpeg-made fixtures, a separate top-level
// box reader and the outside programs used as oracles (ffmpeg, ffprobe,
// python3-mutagen).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mp4test {

namespace fs = std::filesystem;

// Makes small MP4 files with ffmpeg on first request, patches and lists their bytes, and asks
// outside programs what they see in them. Every outside program goes through one shell runner,
// which returns the exit status and standard output, and the helpers turn that text into hashes,
// tags, packets or items. Arguments such as paths must be quoted before they are put into a
// command. The byte and box helpers do not use the MP4 library, so its results can be compared
// with theirs. Fixtures live in one scratch directory until the program ends, and tests that
// change a file take a copy.
struct CmdResult {
    int status;
    std::string out;
};

// Runs a shell command, capturing its standard output.
inline CmdResult run(const std::string& cmd) {
    // A status of -1 means the shell could not be started or did not exit normally.
    CmdResult r{-1, {}};
    // Empty input keeps a program from waiting on the terminal. In a chain joined by && the
    // redirection applies only to the last command, so the fixture commands pass -nostdin as well.
    FILE* p = popen((cmd + " </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
inline std::string q(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

// Looks only for ffmpeg and ffprobe; python3 and mutagen are not part of the check.
inline bool haveTools() {
    return run("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null").status == 0;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& d) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

// Reads a big-endian number, as MP4 stores them. The bytes are widened before the shift because a
// plain int could overflow at 24 bits. The caller must make sure that p + 4 lies within the data.
inline uint32_t rd32(const std::vector<uint8_t>& d, size_t p) {
    return (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
}
// Overwrites four bytes in place and never grows the vector, so they must exist already.
inline void wr32(std::vector<uint8_t>& d, size_t p, uint32_t v) {
    d[p] = uint8_t(v >> 24);
    d[p + 1] = uint8_t(v >> 16);
    d[p + 2] = uint8_t(v >> 8);
    d[p + 3] = uint8_t(v);
}

// The start is the file offset of the size field, and the size covers the whole box. The header is
// 8 bytes, or 16 when a 64-bit size follows the type.
struct TopBox {
    std::string type;
    uint64_t start, size, header;
};

// The file's top-level boxes, read without the library (headers only, so
// large sparse files are fine).
inline std::vector<TopBox> topBoxes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(0, std::ios::end);
    const uint64_t end = uint64_t(f.tellg());
    std::vector<TopBox> out;
    uint64_t pos = 0;
    // Fewer than 8 bytes at the end cannot hold a header and are left out of the list. A box that
    // claims to reach past the end is still listed and ends the loop.
    while (pos + 8 <= end) {
        std::vector<uint8_t> h(16, 0);
        f.seekg(std::streamoff(pos));
        // Near the end fewer than 16 bytes are left. Asking for more would put the stream in a
        // failed state; the rest of the buffer stays zero.
        f.read(reinterpret_cast<char*>(h.data()), std::streamsize(std::min<uint64_t>(16, end - pos)));
        uint64_t size = rd32(h, 0), hdr = 8;
        if (size == 1) {
            size = (uint64_t(rd32(h, 8)) << 32) | rd32(h, 12);
            hdr = 16;
        } else if (size == 0) {
            // A size of 0 means that the box runs to the end of the file.
            size = end - pos;
        }
        out.push_back({std::string(h.begin() + 4, h.begin() + 8), pos, size, hdr});
        // A size smaller than the header would step into the box itself, or not move at all for a
        // 64-bit size of 0. The box is listed with its odd size and the walk stops.
        if (size < 8) break;
        pos += size;
    }
    return out;
}

// The bytes of one top-level box.
inline std::vector<uint8_t> boxBytes(const std::string& path, const TopBox& b) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(b.start));
    // The size includes the header, so the returned bytes start with the size and type.
    std::vector<uint8_t> d(b.size);
    f.read(reinterpret_cast<char*>(d.data()), std::streamsize(d.size()));
    return d;
}

inline bool contains(const std::vector<uint8_t>& d, const std::string& s) {
    return std::search(d.begin(), d.end(), s.begin(), s.end()) != d.end();
}

// Joins the types in file order with single spaces, as in "ftyp free mdat moov", so a layout can
// be compared as one string.
inline std::string typeList(const std::vector<TopBox>& boxes) {
    std::string s;
    for (auto& b : boxes) s += (s.empty() ? "" : " ") + b.type;
    return s;
}

// Appends a box of the given type and payload to the end of the file (moves
// no media data, so the file stays valid).
inline void appendBox(const std::string& path, const std::string& type, const std::vector<uint8_t>& payload) {
    auto d = readBytes(path);
    std::vector<uint8_t> b(8);
    wr32(b, 0, uint32_t(payload.size() + 8));
    // Takes exactly four characters, so the type must have at least that many.
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(type[i]);
    b.insert(b.end(), payload.begin(), payload.end());
    d.insert(d.end(), b.begin(), b.end());
    writeBytes(path, d);
}

// Hash of the decoded audio.
inline std::string audioMd5(const std::string& path) {
    // Hashes the decoded samples, so the result does not depend on where boxes or chunks lie in
    // the file.
    return run("ffmpeg -v error -i " + q(path) + " -map 0:a -f md5 - 2>/dev/null").out;
}
// Hash of the stored packets of the given streams ("0:v", "0").
inline std::string packetMd5(const std::string& path, const std::string& map) {
    return run("ffmpeg -v error -i " + q(path) + " -map " + map + " -c copy -f md5 - 2>/dev/null").out;
}

// ffprobe's complaints (standard error) when reading everything; empty when clean.
inline std::string probeComplaints(const std::string& path) {
    // The order of the redirections matters: standard error goes to the captured pipe first, and
    // only then is standard output dropped. The other way round both would be lost.
    auto r = run("ffprobe -v error -show_format -show_streams -show_chapters " + q(path) + " 2>&1 >/dev/null");
    // A failing exit status gives a non-empty result even if ffprobe printed nothing.
    return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.out;
}

// Format tags as ffprobe reports them.
inline std::map<std::string, std::string> probeTags(const std::string& path) {
    auto r = run("ffprobe -v error -show_entries format_tags -of default=nw=1 " + q(path));
    std::map<std::string, std::string> tags;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TAG:", 0) != 0) continue;
        // Splits at the first equals sign, so a value may contain more of them: "TAG:title=a=b"
        // has it at 9, which gives the key "title" and the value "a=b".
        auto eq = line.find('=');
        tags[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
    return tags;
}

struct Packet {
    int stream;
    uint64_t pos, size;
    double dts;
};
// The selection is an ffprobe stream specifier such as "a:0"; when empty, the packets of all
// streams are listed. A line without four readable fields is skipped.
inline std::vector<Packet> packets(const std::string& path, const std::string& select = "") {
    auto r = run("ffprobe -v error " + (select.empty() ? "" : "-select_streams " + select + " ") +
                 "-show_entries packet=stream_index,pos,size,dts_time -of csv=p=0 " + q(path));
    std::vector<Packet> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        Packet p{};
        // ffprobe prints the fields in its own order: stream_index,dts_time,size,pos
        if (std::sscanf(line.c_str(), "%d,%lf,%lu,%lu", &p.stream, &p.dts, &p.size, &p.pos) == 4) out.push_back(p);
    }
    return out;
}

// A freeform value read by python3-mutagen: the item's values joined by
// '|', or "ABSENT".
inline std::string mutagenItem(const std::string& path, const std::string& mean, const std::string& name) {
    std::string key = "----:" + mean + ":" + name;
    auto r = run("/usr/bin/python3 -c " +
                 q("import sys\nfrom mutagen.mp4 import MP4\nm=MP4(sys.argv[1])\nv=m.get(sys.argv[2])\n"
                   "sys.stdout.buffer.write(b'ABSENT' if v is None else b'|'.join(bytes(x) for x in v))") +
                 " " + q(path) + " " + q(key));
    // If python3 or mutagen fails, the result is normally empty, which differs from "ABSENT" for
    // an item that is not there.
    return r.out;
}

// A scratch directory removed at the end.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/quelmor-mp4-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // With an error code remove_all reports failures instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The fixtures, made once per test program.
class Fixtures {
public:
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }
    // Kinds: mono, stereo_tagged (title, artist, cover), surround_fast
    // (5.1, moov first), chapters, chapters_fast, av (audio + video,
    // interleaved chunks, many sample-to-chunk runs), hint (audio and an RTP
    // hint track), long (stereo noise, samples over many read-ahead blocks).
    std::string path(const std::string& kind) {
        auto it = made.find(kind);
        if (it != made.end()) return it->second;
        const std::string out = dir / (kind + ".m4a");
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        std::string cmd;
        if (kind == "mono") {
            cmd = ff + "-f lavfi -i sine=frequency=440:duration=3 -ac 1 -c:a aac -b:a 64k " + q(out);
        } else if (kind == "stereo_tagged") {
            cmd = ff + "-f lavfi -i color=red:s=32x32:d=1 -frames:v 1 " + q(dir / "cover.png") + " && " + ff +
                  "-f lavfi -i sine=frequency=440:duration=3 -i " + q(dir / "cover.png") +
                  " -map 0 -map 1 -ac 2 -c:a aac -c:v copy -disposition:v attached_pic"
                  " -metadata title=Tïtle -metadata artist='An Artist' " + q(out);
        } else if (kind == "surround_fast") {
            cmd = ff + "-f lavfi -i sine=frequency=300:duration=2 -ac 6 -c:a aac -movflags +faststart "
                       "-metadata title=Surround " + q(out);
        } else if (kind == "chapters" || kind == "chapters_fast") {
            const std::string meta = dir / "chapters.txt";
            std::ofstream(meta) << ";FFMETADATA1\ntitle=Chaptered\nartist=Someone\n"
                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=One\n"
                                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=4000\ntitle=Two\n";
            cmd = ff + "-f lavfi -i sine=frequency=500:duration=4 -i " + q(meta) +
                  " -map 0 -map_metadata 1 -map_chapters 1 -ac 2 -c:a aac " +
                  (kind == "chapters_fast" ? "-movflags +faststart " : "") + q(out);
        } else if (kind == "av") {
            cmd = ff + "-f lavfi -i sine=frequency=440:duration=6 -f lavfi -i testsrc=s=64x64:r=5:d=6 "
                       "-map 0 -map 1 -ac 2 -c:a aac -c:v mpeg4 " + q(out);
        } else if (kind == "long") {
            cmd = ff + "-f lavfi -i anoisesrc=d=40:c=pink -ac 2 -c:a aac -b:a 256k " + q(out);
        } else if (kind == "hint") {
            cmd = ff + "-f lavfi -i sine=frequency=440:duration=3 -ac 1 -c:a aac -movflags +rtphint -f mp4 " + q(out);
        } else {
            ADD_FAILURE() << "unknown fixture " << kind;
            return out;
        }
        if (run(cmd).status != 0 || !fs::exists(out)) ADD_FAILURE() << "could not make fixture " << kind;
        made[kind] = out;
        return out;
    }
    // A private copy of a fixture.
    std::string copy(const std::string& kind, const std::string& dest) {
        fs::copy_file(path(kind), dest, fs::copy_options::overwrite_existing);
        return dest;
    }

private:
    TempDir dir;
    std::map<std::string, std::string> made;
};

}  // namespace mp4test
