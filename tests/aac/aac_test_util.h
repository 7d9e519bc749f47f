// Helpers of the AAC engine tests: ffmpeg-made M4A files, ffmpeg decodes,
// the outside readers of MP4 items (python3-mutagen, ffprobe) and metaflac's
// ReplayGain figure as an independent loudness reference.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace aactest {

namespace fs = std::filesystem;

struct Cmd {
    int status = -1;
    std::string out;
};

// Runs a shell command with no standard input, capturing standard output.
inline Cmd sh(const std::string& cmd) {
    Cmd r;
    FILE* p = popen((cmd + " </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string q(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

struct M4aSpec {
    std::string profile = "lc";  // lc, main, ltp
    int channels = 2;            // 1, 2 or 6
    int rate = 44100;
    double seconds = 2.0;
    bool tagged = false;  // title, artist and cover art
    double level = 0.25;  // amplitude of each tone
    bool separate = false;  // no mid/side or intensity stereo: the channels are coded apart
    bool noiseBands = true;  // perceptual noise substitution, whose noise each decoder makes its own way
};

inline std::string describe(const M4aSpec& s) {
    std::ostringstream o;
    o << s.profile << "_" << s.channels << "ch_" << s.rate << (s.tagged ? "_tagged" : "") << (s.separate ? "_lr" : "")
      << (s.noiseBands ? "" : "_nopns");
    return o.str();
}

inline void PrintTo(const M4aSpec& s, std::ostream* os) { *os << describe(s) << " " << s.seconds << " s"; }

// A signal that differs between channels and changes level slowly.
inline std::string lavfiSource(const M4aSpec& s) {
    static const int freqs[6] = {440, 554, 330, 660, 250, 60};
    std::ostringstream e;
    e << "aevalsrc=";
    for (int c = 0; c < s.channels; ++c) {
        if (c) e << "|";
        // Each channel at its own level, so a channel taken for another shows.
        // Noise keeps the loudness of 50 ms blocks from clustering on a few
        // levels, where references differ most.
        const double l = s.level * (1.0 - 0.12 * c);
        e << l << "*sin(2*PI*" << freqs[c] << "*t)*(0.8+0.2*sin(2*PI*" << (0.3 + 0.2 * c) << "*t))+" << l / 4
          << "*sin(2*PI*" << 3000 + 700 * c << "*t)+" << l / 2 << "*(2*random(" << c << ")-1)";
    }
    e << ":s=" << s.rate << ":d=" << s.seconds;
    if (s.channels == 6) e << ":c=5.1";
    return e.str();
}

// Makes dir/name.m4a; "" with a test failure when ffmpeg fails.
inline std::string makeM4a(const std::string& dir, const std::string& name, const M4aSpec& s) {
    const std::string out = dir + "/" + name + ".m4a";
    std::string cmd = "ffmpeg -nostdin -v error -y ";
    std::string maps = " -map 0:a";
    if (s.tagged) {
        const std::string cover = dir + "/" + name + "_cover.png";
        if (sh("ffmpeg -nostdin -v error -y -f lavfi -i color=blue:s=16x16:d=1 -frames:v 1 " + q(cover)).status)
            ADD_FAILURE() << "cannot make cover art";
        cmd += "-f lavfi -i " + q(lavfiSource(s)) + " -i " + q(cover);
        maps += " -map 1 -c:v copy -disposition:v attached_pic -metadata title='A Title' -metadata artist='Some Artist'";
    } else {
        cmd += "-f lavfi -i " + q(lavfiSource(s));
    }
    cmd += maps + " -c:a aac -b:a 96k";
    if (s.profile == "main") cmd += " -profile:a aac_main";
    if (s.profile == "ltp") cmd += " -profile:a aac_ltp -strict -2";
    if (s.separate) cmd += " -aac_ms 0 -aac_is 0";
    if (!s.noiseBands) cmd += " -aac_pns 0";
    cmd.append(" ").append(q(out)).append(" 2>&1");
    const Cmd r = sh(cmd);
    if (r.status != 0 || !fs::exists(out)) {
        ADD_FAILURE() << "ffmpeg failed for " << describe(s) << ": " << r.out;
        return "";
    }
    return out;
}

// Fixtures made once per test program; tests work on private copies.
inline std::string cachedM4a(const M4aSpec& s) {
    static TempDir dir;
    static std::map<std::string, std::string> made;
    std::ostringstream key;
    key << describe(s) << "_" << s.seconds << "_" << s.level;
    auto it = made.find(key.str());
    if (it != made.end()) return it->second;
    std::string name = key.str();
    for (char& c : name)
        if (c == '.') c = '_';
    return made[key.str()] = makeM4a(dir.path(), name, s);
}

inline std::string copyOf(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

inline std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& d) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

inline uint32_t rd32(const std::vector<uint8_t>& d, size_t p) {
    return (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
}

// Appends a top-level box (nothing is moved, so the file stays valid).
inline void appendBox(const std::string& path, const char* type, size_t payload) {
    auto d = bytesOf(path);
    const uint32_t size = uint32_t(payload + 8);
    const uint8_t head[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                             uint8_t(type[0]), uint8_t(type[1]), uint8_t(type[2]), uint8_t(type[3])};
    d.insert(d.end(), head, head + 8);
    d.insert(d.end(), payload, 0);
    writeBytes(path, d);
}

// A copy of an ffmpeg-made file whose configuration signals SBR: ffmpeg ends
// it with an SBR sync extension whose presence flag is 0; setting the flag
// (with extension rate index 3) signals SBR.
inline bool makeSbrSignalled(const std::string& from, const std::string& to) {
    auto d = bytesOf(from);
    const uint8_t tag[] = {0x05, 0x80, 0x80, 0x80, 0x05};
    const auto it = std::search(d.begin(), d.end(), tag, tag + 5);
    if (it == d.end()) return false;
    const size_t asc = size_t(it - d.begin()) + 5;
    if (asc + 5 > d.size() || d[asc + 2] != 0x56 || d[asc + 3] != 0xE5) return false;
    d[asc + 4] = 0x80 | (3 << 3);
    writeBytes(to, d);
    return true;
}

struct TopBox {
    std::string type;
    uint64_t size;
};

// The top-level boxes, read without our MP4 layer.
inline std::vector<TopBox> topBoxes(const std::string& path) {
    const auto d = bytesOf(path);
    std::vector<TopBox> out;
    uint64_t pos = 0;
    while (pos + 8 <= d.size()) {
        uint64_t size = rd32(d, pos);
        if (size == 1 && pos + 16 <= d.size()) size = (uint64_t(rd32(d, pos + 8)) << 32) | rd32(d, pos + 12);
        else if (size == 0) size = d.size() - pos;
        out.push_back({std::string(d.begin() + long(pos) + 4, d.begin() + long(pos) + 8), size});
        if (size < 8) break;
        pos += size;
    }
    return out;
}

// Rewrites `path` in place as a fragmented MP4 file (an empty movie box
// with a movie extends box, the samples in movie fragments).
inline bool makeFragmented(const std::string& path) {
    const std::string tmp = path + ".frag.m4a";
    const bool ok =
        sh("ffmpeg -nostdin -v error -y -i " + q(path) + " -c copy -movflags frag_keyframe+empty_moov " + q(tmp))
            .status == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

inline std::string typeList(const std::string& path) {
    std::string s;
    for (const auto& b : topBoxes(path)) s += (s.empty() ? "" : " ") + b.type;
    return s;
}

// Entries of dir that look like the engine's temporary files: a rewrite
// under its temporary name, a rollback journal, or the older "tmp<n>.mp4".
inline std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        const bool old = n.rfind("tmp", 0) == 0 && n.size() > 7 && n.substr(n.size() - 4) == ".mp4";
        if (old || (n[0] == '.' && n.find(".quelmor-") != std::string::npos)) out.push_back(n);
    }
    return out;
}

// ffmpeg's decode of the first audio stream as interleaved floats; the
// priming samples the edit list hides are kept with untrimmed = true.
inline std::vector<float> decode(const std::string& path, bool untrimmed = false) {
    const std::string tmp = path + ".f32";
    const std::string cmd = std::string("ffmpeg -nostdin -v error -y ") + (untrimmed ? "-ignore_editlist 1 " : "") +
                            "-i " + q(path) + " -map 0:a:0 -f f32le -c:a pcm_f32le " + q(tmp);
    std::vector<float> out;
    if (sh(cmd).status != 0) return out;
    const auto b = bytesOf(tmp);
    fs::remove(tmp);
    out.resize(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
}

// A freeform item as python3-mutagen reads it: the values joined by '|', or "ABSENT".
inline std::string mutagenItem(const std::string& path, const std::string& name) {
    const std::string key = "----:com.apple.iTunes:" + name;
    return sh("/usr/bin/python3 -c " +
              q("import sys\nfrom mutagen.mp4 import MP4\nm=MP4(sys.argv[1])\nv=(m.tags or {}).get(sys.argv[2])\n"
                "sys.stdout.buffer.write(b'ABSENT' if v is None else b'|'.join(bytes(x) for x in v))") +
              " " + q(path) + " " + q(key))
        .out;
}

// Sets a freeform item's text with python3-mutagen (a writer other than ours).
inline void mutagenSet(const std::string& path, const std::string& name, const std::string& text) {
    const std::string key = "----:com.apple.iTunes:" + name;
    const Cmd r = sh("/usr/bin/python3 -c " +
                     q("import sys\nfrom mutagen.mp4 import MP4, MP4FreeForm\nm=MP4(sys.argv[1])\n"
                       "m[sys.argv[2]]=[MP4FreeForm(sys.argv[3].encode())]\nm.save()") +
                     " " + q(path) + " " + q(key) + " " + q(text));
    ASSERT_EQ(r.status, 0) << "mutagen could not write " << name;
}

// Title, artist and the number of cover pictures as mutagen sees them.
inline std::string mutagenBasics(const std::string& path) {
    return sh("/usr/bin/python3 -c " +
              q("import sys\nfrom mutagen.mp4 import MP4\nm=MP4(sys.argv[1])\nt=m.tags or {}\n"
                "print(t.get('\\xa9nam'), t.get('\\xa9ART'), len(t.get('covr', [])))") +
              " " + q(path))
        .out;
}

// Format tags as ffprobe reports them.
inline std::map<std::string, std::string> probeTags(const std::string& path) {
    const Cmd r = sh("ffprobe -v error -show_entries format_tags -of default=nw=1 " + q(path));
    std::map<std::string, std::string> tags;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TAG:", 0) != 0) continue;
        const auto eq = line.find('=');
        tags[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
    return tags;
}

// The channels the engine analyses, from an ffmpeg decode: mono and stereo
// as they are, 5.1 (ffmpeg's order FL FR FC LFE BL BR) mixed down to two.
inline std::vector<float> analysedChannels(const std::vector<float>& s, int channels, int& outChannels) {
    if (channels != 6) {
        outChannels = channels;
        return s;
    }
    outChannels = 2;
    const double k = 0.7071067811865476;
    std::vector<float> out;
    for (size_t i = 0; i + 6 <= s.size(); i += 6) {
        const double fl = s[i], fr = s[i + 1], fc = s[i + 2], lfe = s[i + 3], bl = s[i + 4], br = s[i + 5];
        out.push_back(float(lfe + (k * bl + (fl + k * fc))));
        out.push_back(float(lfe + (k * br + (fr + k * fc))));
    }
    return out;
}

// metaflac's track gain (dB) of the given samples (full scale 1.0), through a 24-bit FLAC file.
inline double metaflacGain(const std::string& dir, const std::vector<float>& s, int channels, int rate) {
    const std::string raw = dir + "/ref.s24", flac = dir + "/ref.flac";
    std::vector<uint8_t> b;
    b.reserve(s.size() * 3);
    for (float v : s) {
        long x = std::lround(double(v) * 8388608.0);
        x = std::max(-8388608L, std::min(8388607L, x));
        b.push_back(uint8_t(x));
        b.push_back(uint8_t(x >> 8));
        b.push_back(uint8_t(x >> 16));
    }
    writeBytes(raw, b);
    const std::string enc = "flac -s -f --force-raw-format --endian=little --sign=signed --bps=24 --channels=" +
                            std::to_string(channels) + " --sample-rate=" + std::to_string(rate) + " -o " + q(flac) +
                            " " + q(raw);
    if (sh(enc).status != 0 || sh("metaflac --add-replay-gain " + q(flac)).status != 0) return NAN;
    const Cmd t = sh("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + q(flac));
    const auto eq = t.out.find('=');
    return eq == std::string::npos ? NAN : std::atof(t.out.c_str() + eq + 1);
}

// The bytes of a file, an MP4 file's with the creation and modification times of the movie, track
// and media headers (which a rewrite sets to the time of day) zeroed.
inline std::vector<uint8_t> maskedMp4Times(std::vector<uint8_t> d) {
    if (d.size() < 8 || std::string(d.begin() + 4, d.begin() + 8) != "ftyp") return d;
    auto walk = [&d](auto& self, size_t start, size_t end) -> void {
        size_t pos = start;
        while (pos + 8 <= end) {
            const size_t size = rd32(d, pos);
            if (size < 8 || pos + size > end) return;
            const std::string type(d.begin() + long(pos) + 4, d.begin() + long(pos) + 8);
            if (type == "moov" || type == "trak" || type == "mdia") {
                self(self, pos + 8, pos + size);
            } else if ((type == "mvhd" || type == "tkhd" || type == "mdhd") && size >= 12) {
                const size_t width = d[pos + 8] == 1 ? 8 : 4;
                if (pos + 12 + 2 * width <= pos + size) std::fill_n(d.begin() + long(pos) + 12, 2 * width, 0);
            }
            pos += size;
        }
    };
    walk(walk, 0, d.size());
    return d;
}

}  // namespace aactest
