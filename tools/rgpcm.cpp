// rgpcm: ReplayGain of 16-bit PCM WAV files, analysed in order as one album.
//
// Usage: rgpcm A.wav [B.wav ...]; prints "FILE<TAB>TRACK_DB" per file, then
// "album<TAB>ALBUM_DB", each with two decimals or NA when there were too few samples.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/gain_analysis.h"

namespace {

// Filled in by parseWav and complete only when that returns true, since a failure can leave it
// half set. dataOffset counts bytes from the start of the file; a frame is one sample for each
// channel.
struct WavInfo {
    long rate = 0;
    int channels = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t frames = 0;
};

// The top byte is widened to unsigned before the shift, because as a plain int a value of 0x80 or
// more would be shifted into the sign bit. Bytes 44 AC 00 00 give 0xAC44, or 44100.
std::uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Reads the RIFF chunk list up to the data chunk; every size is checked against the file.
bool parseWav(std::FILE* f, const char* name, WavInfo& info) {
    if (std::fseek(f, 0, SEEK_END) != 0) {
        std::fprintf(stderr, "rgpcm: %s: cannot seek\n", name);
        return false;
    }
    const long endPos = std::ftell(f);
    if (endPos < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "rgpcm: %s: cannot seek\n", name);
        return false;
    }
    // This measured size is the bound for every check below; the size field in the RIFF header is
    // read with the other 12 bytes but not used.
    const std::uint64_t fileSize = static_cast<std::uint64_t>(endPos);
    unsigned char hdr[12];
    if (std::fread(hdr, 1, 12, f) != 12 || std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "rgpcm: %s: not a RIFF WAVE file\n", name);
        return false;
    }
    bool haveFmt = false;
    std::uint64_t pos = 12;
    while (true) {
        unsigned char ch[8];
        // The bounds test comes first so that body never exceeds fileSize and the unsigned
        // subtraction for avail cannot wrap. Each pass seeks to pos, so a branch may leave the
        // file position anywhere.
        if (pos + 8 > fileSize || std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8) {
            std::fprintf(stderr, "rgpcm: %s: no data chunk\n", name);
            return false;
        }
        const std::uint64_t size = le32(ch + 4);
        const std::uint64_t body = pos + 8;
        const std::uint64_t avail = fileSize - body;
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            // The fields up to the bit depth at offset 14 take 16 bytes, so a shorter chunk cannot
            // describe the samples.
            if (size < 16 || size > avail) {
                std::fprintf(stderr, "rgpcm: %s: bad fmt chunk\n", name);
                return false;
            }
            // At most 40 bytes are kept. A longer fmt chunk is still accepted, because the step to
            // the next chunk uses its full size.
            const std::size_t want = size < sizeof fmt ? static_cast<std::size_t>(size) : sizeof fmt;
            if (std::fread(fmt, 1, want, f) != want) {
                std::fprintf(stderr, "rgpcm: %s: bad fmt chunk\n", name);
                return false;
            }
            unsigned format = le16(fmt);
            // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its GUID.
            if (format == 0xFFFE && want >= 26) format = le16(fmt + 24);
            const unsigned channels = le16(fmt + 2);
            const std::uint32_t rate = le32(fmt + 4);
            const unsigned bits = le16(fmt + 14);
            if (format != 1 || bits != 16) {
                std::fprintf(stderr, "rgpcm: %s: only 16-bit integer PCM is supported\n", name);
                return false;
            }
            if (channels != 1 && channels != 2) {
                std::fprintf(stderr, "rgpcm: %s: %u channels; only mono and stereo are supported\n", name, channels);
                return false;
            }
            info.channels = static_cast<int>(channels);
            info.rate = static_cast<long>(rate);
            haveFmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            // The frame count is divided by the channel count, so the format has to be known by
            // now.
            if (!haveFmt) {
                std::fprintf(stderr, "rgpcm: %s: data chunk before fmt chunk\n", name);
                return false;
            }
            std::uint64_t len = size;
            // Streaming writers leave the size unknown (0 or all ones): take the rest of the file.
            if (len == 0 || len == 0xFFFFFFFFu) len = avail;
            if (len > avail) {
                std::fprintf(stderr, "rgpcm: %s: data chunk runs past the end of the file\n", name);
                return false;
            }
            info.dataOffset = body;
            // The division drops an incomplete last frame: 10 bytes of stereo at 4 bytes a frame
            // give 2 frames.
            info.frames = len / (2u * static_cast<unsigned>(info.channels));
            return true;
        }
        if (size > avail) {
            std::fprintf(stderr, "rgpcm: %s: chunk runs past the end of the file\n", name);
            return false;
        }
        // RIFF chunks start on even offsets, so an odd size is followed by a pad byte. A 5-byte
        // chunk at 12 has its body at 20 and the next header at 26.
        pos = body + size + (size & 1);
    }
}

// Streams the samples into the engine; 1 done, 0 failed (message printed).
bool analyseFile(GainAnalysis& analysis, std::FILE* f, const char* name, const WavInfo& info) {
    constexpr std::size_t chunk = 4096;
    // chunk counts frames, and 4 bytes is the largest frame accepted: two 16-bit channels.
    std::vector<unsigned char> raw(chunk * 4);
    std::vector<Float_t> left(chunk), right(chunk);
    if (std::fseek(f, static_cast<long>(info.dataOffset), SEEK_SET) != 0) {
        std::fprintf(stderr, "rgpcm: %s: cannot seek\n", name);
        return false;
    }
    const std::size_t frameBytes = 2u * static_cast<unsigned>(info.channels);
    std::uint64_t left_frames = info.frames;
    while (left_frames > 0) {
        const std::size_t n = left_frames < chunk ? static_cast<std::size_t>(left_frames) : chunk;
        // Reading in units of frameBytes makes the result a count of whole frames, so anything
        // below n is an error or a file that ended early.
        if (std::fread(raw.data(), frameBytes, n, f) != n) {
            std::fprintf(stderr, "rgpcm: %s: read error\n", name);
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* p = raw.data() + i * frameBytes;
            // The cast to a signed type restores negative samples: bytes FF FF read as 65535 and
            // become -1. Values keep the 16-bit integer scale and are not normalised to 1.0.
            left[i] = static_cast<std::int16_t>(le16(p));
            // Mono input is copied to the right buffer, so both buffers hold current samples
            // whatever the channel count.
            right[i] = info.channels == 2 ? static_cast<std::int16_t>(le16(p + 2)) : left[i];
        }
        if (AnalyzeSamples(analysis, left.data(), right.data(), n, info.channels) != 1) {
            std::fprintf(stderr, "rgpcm: %s: analysis failed\n", name);
            return false;
        }
        left_frames -= n;
    }
    return true;
}

// The sentinel has to be tested before formatting, or it would be printed as if it were a gain in
// decibels.
void printGain(const char* label, Float_t gain) {
    if (gain == GAIN_NOT_ENOUGH_SAMPLES) std::printf("%s\tNA\n", label);
    else std::printf("%s\t%.2f\n", label, gain);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rgpcm A.wav [B.wav ...]\n");
        return 2;
    }
    GainAnalysis analysis;
    LoudnessHistogram album;
    // Zero means that no initialisation has succeeded yet; afterwards this is the rate the engine
    // is set to.
    long currentRate = 0;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        std::FILE* f = std::fopen(name, "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "rgpcm: %s: cannot open: %s\n", name, std::strerror(errno));
            return 1;
        }
        WavInfo info;
        bool ok = parseWav(f, name, info);
        if (ok && info.rate != currentRate) {
            // Initialisation takes the album histogram, while a later change of rate goes through
            // the reset call, which is not given it. Files at an unchanged rate need neither call.
            const int r = currentRate == 0 ? InitGainAnalysis(analysis, album, info.rate)
                                            : ResetSampleFrequency(analysis, info.rate);
            if (r != 1) {
                std::fprintf(stderr, "rgpcm: %s: sample rate %ld Hz is not supported\n", name, info.rate);
                ok = false;
            } else {
                currentRate = info.rate;
            }
        }
        // Samples are fed only if parsing and rate setup succeeded, and control still reaches
        // fclose after any failure.
        ok = ok && analyseFile(analysis, f, name, info);
        std::fclose(f);
        // The first bad file ends the run, so gains already printed stay on stdout but no album
        // line follows.
        if (!ok) return 1;
        // The title gain has to be fetched after this file's last sample and before the next
        // file's first one. The call also receives the histogram that the album gain is computed
        // from at the end.
        printGain(name, GetTitleGain(analysis, album));
    }
    printGain("album", GetAlbumGain(album));
    return 0;
}
