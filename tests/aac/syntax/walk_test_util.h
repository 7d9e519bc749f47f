// Helpers of the AAC walker tests: ffmpeg-made ADTS streams, a bit writer for
// crafted access units, gain patches and libfaad decodes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "aac/syntax/adts.h"
#include "aac/syntax/decode.h"
#include "aac/syntax/faaddecoder.h"
#include "aac/syntax/huffman_tables.h"
#include "support/fixtures.h"
#include "support/run.h"

// MSB-first bit writer for crafted access units.
class BitWriter {
public:
    void put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit(i < 32 ? (value >> i) & 1 : 0);
    }
    void bit(unsigned b) {
        if (pos % 8 == 0) bytes.push_back(0);
        if (b) bytes.back() |= (uint8_t)(0x80 >> (pos % 8));
        ++pos;
    }
    void align() {
        while (pos % 8) bit(0);
    }
    // A scale factor codeword for the difference d (-60..60).
    void sf(int d) { put(aacSfCodes[d + 60], aacSfBits[d + 60]); }
    size_t bits() const { return pos; }
    std::vector<uint8_t> bytes;

private:
    size_t pos = 0;
};

// Makes dir/name.aac with ffmpeg from a lavfi source; "" (with a test failure) when ffmpeg fails.
inline std::string makeAdts(const TempDir& dir, const std::string& name, const std::string& lavfi,
                            const std::vector<std::string>& encoderArgs) {
    std::string out = dir.file(name + ".aac");
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                     "-f", "lavfi", "-i", lavfi};
    args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
    for (const char* a : {"-c:a", "aac", "-f", "adts"}) args.push_back(a);
    args.push_back(out);
    RunResult r = runProgram("ffmpeg", args);
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg failed for " << name << ": " << r.err;
        return "";
    }
    return out;
}

// A walk of one stream: its configuration and where its fields go.
struct StreamWalk : GainFixupSink {
    stream_config config;
};

struct UnitWalk {
    size_t offset = 0;  // of the unit (after the ADTS header) in the stream
    size_t size = 0;
    WalkResult result;
};

// Walks every unit of an ADTS stream, filing gain records under unit index + 1.
inline std::vector<UnitWalk> walkAdts(const std::vector<uint8_t>& stream, StreamWalk& gd,
                                      WalkStats* stats = nullptr) {
    std::vector<UnitWalk> units;
    for (const AdtsFrame& f : splitAdts(stream.data(), stream.size())) {
        UnitWalk u;
        u.offset = f.offset + f.headerLength;
        u.size = f.frameLength - f.headerLength;
        gd.config = adtsStreamConfig(f);
        gd.sampleId = (uint32_t)(units.size() + 1);
        u.result = quelmorWalk(gd.config, stream.data() + u.offset, u.size, &gd, stats);
        units.push_back(u);
    }
    return units;
}

// Writes value into the 8 bits a gain record describes, inside unit bytes.
inline void writeGainField(uint8_t* unit, const GainFixup& g, uint8_t value) {
    uint8_t* p = unit + g.sample_offset;
    unsigned b = g.bit_offset;
    if (b == 0) {
        p[0] = value;
        return;
    }
    // The field's first b bits are the low b bits of p[0], the rest the high bits of p[1].
    p[0] = (uint8_t)((p[0] & ~((1u << b) - 1)) | (value >> (8 - b)));
    p[1] = (uint8_t)((p[1] & ((1u << b) - 1)) | (uint8_t)(value << b));
}

inline uint8_t readGainField(const uint8_t* unit, const GainFixup& g) {
    const uint8_t* p = unit + g.sample_offset;
    unsigned b = g.bit_offset;
    if (b == 0) return p[0];
    return (uint8_t)(((p[0] & ((1u << b) - 1)) << (8 - b)) | (p[1] >> b));
}

// Decodes a whole ADTS stream with libfaad into interleaved doubles.
inline std::vector<double> decodeAdtsFaad(const std::vector<uint8_t>& stream, unsigned* channels = nullptr) {
    std::vector<double> out;
    FaadDecoder dec;
    uint32_t rate = 0;
    uint8_t ch = 0;
    if (!dec.initAdts(stream.data(), stream.size(), rate, ch)) return out;
    if (channels) *channels = ch;
    for (const AdtsFrame& f : splitAdts(stream.data(), stream.size())) {
        NeAACDecFrameInfo info{};
        const double* s = dec.decode(stream.data() + f.offset, f.frameLength, info);
        if (info.error) {
            ADD_FAILURE() << "libfaad: " << NeAACDecGetErrorMessage(info.error);
            return {};
        }
        if (s) out.insert(out.end(), s, s + info.samples);
    }
    return out;
}

// Decodes an ADTS stream with ffmpeg's AAC decoder into interleaved doubles.
inline std::vector<double> decodeAdtsFfmpeg(const TempDir& dir, const std::vector<uint8_t>& stream) {
    const std::string in = dir.file("decode-in.aac"), out = dir.file("decode-out.f64");
    if (!writeFileBytes(in, stream)) return {};
    RunResult r = runProgram("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", in,
                                        "-f", "f64le", "-c:a", "pcm_f64le", out});
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg decode failed: " << r.err;
        return {};
    }
    std::vector<unsigned char> bytes = readFileBytes(out);
    std::vector<double> samples(bytes.size() / sizeof(double));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(double));
    return samples;
}
