// Helpers of the Layer III decoder tests: files, fixtures made with sox and
// lame, whole-stream decoding through decodeMP3, comparisons.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mp3/decoder/decoder.h"

namespace mp3test {

using Bytes = std::vector<uint8_t>;

inline std::string vectorsDir() { return QUELMOR_VECTORS_DIR; }

// True for anything stat can reach, folders included; tests use it to skip when a vector is
// absent.
inline bool fileExists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Returns an empty vector both for a file that can't be opened and for an empty one, so callers
// that must tell them apart check fileExists first.
inline Bytes readFile(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// ASSERT_NE leaves only this function, so the caller carries on after a failed open with the
// failure recorded.
inline void writeFile(const std::string& path, const Bytes& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

inline std::vector<int16_t> readPcm16(const std::string& path) {
    Bytes b = readFile(path);
    std::vector<int16_t> out(b.size() / 2);
    // Low byte first: the bytes 0x00 0x80 make 32768 as an int, which the cast turns into -32768.
    // An odd last byte is dropped.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return out;
}

inline std::vector<double> readF64(const std::string& path) {
    Bytes b = readFile(path);
    std::vector<double> out(b.size() / 8);
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 8);
    return out;
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A fresh temporary folder, removed with its contents at the end of the scope.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/quelmor-mp3dec-XXXXXX";
        // mkdtemp fills in the X's in place, and path keeps a copy that outlives the array. On
        // failure path stays empty and the destructor removes nothing.
        char* p = ::mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty()) run("rm -rf '" + path + "'");
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Everything a whole-stream decode gives.
struct Decoded {
    std::vector<double> samples;  // one value per step for one-channel frames, L,R pairs otherwise
    std::vector<int> frameChannels;
    double peak = 0;
    // Each starts at the opposite end of the 8-bit gain range so that the first gain can move
    // both.
    unsigned char maxGain = 0, minGain = 255;
    int ok = 0, err = 0, needMore = 0;
    double largestAbs = 0;
    bool doneMismatch = false;  // the done counter disagreed with the samples written
    std::string diagnostics;    // the lines the decoder had for the standard error stream
};

// Feeds data in pieces of `chunk` bytes (0: all at once), then calls once
// more without input, as a driver does at the end of a file. With peakOnly
// the decoder is given no sample cursors. Decodes in any thread.
inline Decoded decodeAll(const Bytes& data, size_t chunk = 4096, bool peakOnly = false) {
    Decoded d;
    auto state = std::make_unique<MPSTR>();
    MPSTR& mp = *state;
    InitMP3(&mp);
    std::vector<Float_t> leftBuf(1152), rightBuf(1152);
    Float_t* left = leftBuf.data();
    Float_t* right = rightBuf.data();
    if (chunk == 0) chunk = std::max<size_t>(data.size(), 1);
    MP3DecoderOutput out;
    // Hands over one piece, then keeps calling without input until the decoder asks for more,
    // since one piece can complete several frames. An error doesn't end the loop, so needMore ends
    // up as the number of pieces plus one.
    auto step = [&](unsigned char* p, int n) {
        for (;;) {
            // The decoder advances these cursors, so they go back to the start of the buffers for
            // each call; a frame is copied to samples before the next one overwrites it.
            out.lSamp = peakOnly ? nullptr : left;
            out.rSamp = peakOnly ? nullptr : right;
            out.procSamp = 0;
            out.maxSamp = &d.peak;
            out.maxGain = &d.maxGain;
            out.minGain = &d.minGain;
            // A value no decode gives, so a counter left unset after a decoded frame shows up as
            // doneMismatch.
            int done = -12345;
            int ret = decodeMP3(&mp, p, n, &done, out);
            if (out.diagnostic) d.diagnostics += out.diagnostic;
            p = nullptr;
            n = 0;
            if (ret == MP3DEC_NEED_MORE) {
                ++d.needMore;
                break;
            }
            if (ret == MP3DEC_ERR) {
                ++d.err;
                continue;
            }
            ++d.ok;
            int ch = mp.fr.stereo;
            int per = out.procSamp / ch;
            // procSamp counts both channels and done counts 16-bit bytes: a stereo frame with
            // procSamp 2304 has per 1152 and needs done 4608. When nothing was written, any done
            // from 0 up passes.
            if (done != per * ch * 2 && !(per == 0 && done >= 0)) d.doneMismatch = true;
            Float_t* const l = peakOnly ? nullptr : left + per;
            Float_t* const r = peakOnly ? nullptr : right + per;
            if (out.lSamp != l || (ch == 2 && out.rSamp != r)) d.doneMismatch = true;
            d.frameChannels.push_back(ch);
            // With peakOnly the buffers are never handed out, so samples stays empty only if the
            // decoder reports procSamp 0.
            for (int i = 0; i < per; ++i) {
                d.samples.push_back(left[i]);
                // Taken from the stored samples, independently of the decoder's own peak, so that
                // tests can compare the two.
                d.largestAbs = std::max(d.largestAbs, std::fabs(left[i]));
                if (ch == 2) {
                    d.samples.push_back(right[i]);
                    d.largestAbs = std::max(d.largestAbs, std::fabs(right[i]));
                }
            }
        }
    };
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        size_t n = std::min(chunk, data.size() - pos);
        // decodeMP3 takes a pointer to mutable bytes, so each piece is a copy that lives only for
        // this round.
        Bytes piece(data.begin() + pos, data.begin() + pos + n);
        step(piece.data(), static_cast<int>(n));
    }
    step(nullptr, 0);
    ExitMP3(&mp);
    return d;
}

// Halves round up, so 2.5 gives 3 and -2.5 gives -2. Clipping comes before the cast because
// converting an out-of-range double is undefined.
inline int16_t toPcm16(double v) {
    double x = std::floor(v + 0.5);
    if (x > 32767) x = 32767;
    if (x < -32768) x = -32768;
    return static_cast<int16_t>(x);
}

struct Diff {
    size_t overlap = 0;
    double maxAbs = 0;
    double psnr = 0;
};

// Our samples from ourFrom on against the reference from refFrom on; ours are
// rounded and clipped to 16 bits first when round16 is set.
inline Diff compare(const std::vector<double>& ours, size_t ourFrom, const std::vector<double>& ref, size_t refFrom,
                    bool round16) {
    Diff r;
    // Without an overlap psnr stays 0, which fails a minimum, while maxAbs 0 would pass a limit.
    // Returning here also keeps the subtractions below from wrapping and the mean from dividing by
    // zero.
    if (ourFrom >= ours.size() || refFrom >= ref.size()) return r;
    r.overlap = std::min(ours.size() - ourFrom, ref.size() - refFrom);
    double se = 0;
    for (size_t i = 0; i < r.overlap; ++i) {
        double a = round16 ? toPcm16(ours[ourFrom + i]) : ours[ourFrom + i];
        double d = a - ref[refFrom + i];
        se += d * d;
        r.maxAbs = std::max(r.maxAbs, std::fabs(d));
    }
    double mse = se / static_cast<double>(r.overlap);
    // Relative to a full scale of 32767: an error of 1 LSB on every sample gives about 90.3 dB, so
    // 96 dB allows it on roughly a quarter of them. 999 stands for identical samples.
    r.psnr = mse > 0 ? 10.0 * std::log10(32767.0 * 32767.0 / mse) : 999.0;
    return r;
}

inline std::vector<double> toDouble(const std::vector<int16_t>& v) { return std::vector<double>(v.begin(), v.end()); }

// Frames of a Layer III stream as a simple header walk sees them.
struct FrameInfo {
    size_t offset;
    size_t length;
    int lsf, channels, crc;
};

// Length in bytes of the Layer III frame with header h, or 0 for a header it doesn't accept, free
// format (bitrate index 0) included.
inline int frameLength(uint32_t h) {
    static const int br[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                  {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
    static const int sr[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    if ((h >> 21) != 0x7ff || ((h >> 17) & 3) != 1) return 0;
    int bri = (h >> 12) & 15, sfi = (h >> 10) & 3;
    if (bri == 0 || bri == 15 || sfi == 3) return 0;
    int ver = (h >> 19) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    if (ver == 1) return 0;
    int lsf = ver == 3 ? 0 : 1;
    int row = ver == 3 ? 0 : (ver == 2 ? 1 : 2);
    // The division drops the fraction before the padding byte is added: 128 kbit/s at 44100 Hz
    // gives 417, or 418 with padding. The factor halves for lsf because those frames hold 576
    // samples per channel instead of 1152.
    return br[lsf][bri] * (lsf ? 72000 : 144000) / sr[row][sfi] + ((h >> 9) & 1);
}

inline std::vector<FrameInfo> walkFrames(const Bytes& b) {
    std::vector<FrameInfo> out;
    size_t p = 0;
    // The tag size is stored as four 7-bit groups and leaves out the 10-byte tag header: size
    // bytes 0, 0, 2, 1 mean 257, so the walk starts at 267.
    if (b.size() >= 10 && !std::memcmp(b.data(), "ID3", 3))
        p = 10 + ((b[6] & 127) << 21 | (b[7] & 127) << 14 | (b[8] & 127) << 7 | (b[9] & 127));
    while (p + 4 <= b.size()) {
        uint32_t h = static_cast<uint32_t>(b[p]) << 24 | b[p + 1] << 16 | b[p + 2] << 8 | b[p + 3];
        int len = frameLength(h);
        // The walk never searches for the next header: it ends at the first bytes that aren't one,
        // or at a frame cut off by the end of the data.
        if (!len || p + len > b.size()) break;
        int ver = (h >> 19) & 3;
        // Channel mode 3 is single channel. The protection bit is inverted: 0 means that a CRC
        // follows the header.
        out.push_back({p, static_cast<size_t>(len), ver == 3 ? 0 : 1, ((h >> 6) & 3) == 3 ? 1 : 2,
                       ((h >> 16) & 1) ? 0 : 1});
        p += len;
    }
    return out;
}

// The global_gain values of one frame, read from its side information, of
// the granules with audio data (part2_3_length not 0): the range a change moves.
inline std::vector<int> frameGains(const Bytes& b, const FrameInfo& f) {
    std::vector<int> g;
    size_t pos = (f.offset + 4 + (f.crc ? 2 : 0)) * 8;
    // Reads n bits, highest first, and moves pos on. It checks no bounds, so f must come from
    // walkFrames over the same bytes.
    auto bits = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((b[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    };
    // The fields ahead of the granules are skipped: 9 + 3 + 8 = 20 bits for MPEG-1 stereo, 8 + 2 =
    // 10 for lsf stereo.
    if (!f.lsf) {
        bits(9);
        bits(f.channels == 1 ? 5 : 3);
        bits(4 * f.channels);
    } else {
        bits(8);
        bits(f.channels == 1 ? 1 : 2);
    }
    for (int gr = 0; gr < (f.lsf ? 1 : 2); ++gr)
        for (int ch = 0; ch < f.channels; ++ch) {
            // Each pass must consume the whole record, 59 bits for MPEG-1 or 63 for lsf, or the
            // next gain is read from the wrong place.
            const uint32_t part23 = bits(12);
            bits(9);
            const int gain = static_cast<int>(bits(8));
            if (part23 != 0) g.push_back(gain);
            bits(f.lsf ? 9 : 4);
            // The window switching flag picks one of two field layouts, both 22 bits long.
            if (bits(1))
                bits(22);
            else
                bits(22);
            bits(f.lsf ? 2 : 3);
        }
    return g;
}

inline bool isXingFrame(const Bytes& b, const FrameInfo& f) {
    // The tag sits right after the side information, whose size is 9 or 17 bytes for lsf and 17 or
    // 32 for MPEG-1, mono first.
    size_t off = f.offset + 4 + (f.lsf ? (f.channels == 1 ? 9 : 17) : (f.channels == 1 ? 17 : 32));
    return off + 4 <= b.size() && !std::memcmp(&b[off], "Xing", 4);
}

// Looks in the same place as isXingFrame but is kept apart, because the decoder steps over a Xing
// frame and decodes an Info frame as audio.
inline bool isInfoFrame(const Bytes& b, const FrameInfo& f) {
    size_t off = f.offset + 4 + (f.lsf ? (f.channels == 1 ? 9 : 17) : (f.channels == 1 ? 17 : 32));
    return off + 4 <= b.size() && !std::memcmp(&b[off], "Info", 4);
}

// The shell's command -v exits with 0 only if it finds the name, and its output is discarded.
inline bool haveTool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

}  // namespace mp3test
