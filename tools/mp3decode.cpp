// Decodes an MP3 file with quelmor's Layer III decoder into raw samples:
// mp3decode [--f64] [--chunk N] IN OUT
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mp3/decoder/decoder.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: mp3decode [--f64] [--chunk N] IN OUT\n");
    return 2;
}

// With f64 the decoder's values go out unscaled as 8-byte doubles, otherwise as 16-bit integers;
// stereo is interleaved left first. The buffer holds 1152 samples of two channels at 8 bytes, so n
// must not exceed 1152.
void writeSamples(std::FILE* out, bool f64, const Float_t* l, const Float_t* r, int n, int channels) {
    static unsigned char bytes[1152 * 2 * 8];
    size_t len = 0;
    auto put = [&](double v) {
        if (f64) {
            uint64_t u;
            std::memcpy(&u, &v, 8);
            // Shifting writes the low byte first whatever the byte order of the host.
            for (int i = 0; i < 8; ++i) bytes[len++] = static_cast<unsigned char>(u >> (8 * i));
        } else {
            // Rounds to the nearest integer, halves upwards: 2.5 gives 3 and -2.5 gives -2.
            // Limiting comes before the conversion to int, so that loud samples clip instead of
            // wrapping round.
            double x = std::floor(v + 0.5);
            if (x > 32767) x = 32767;
            if (x < -32768) x = -32768;
            int s = static_cast<int>(x);
            bytes[len++] = static_cast<unsigned char>(s & 0xff);
            bytes[len++] = static_cast<unsigned char>((s >> 8) & 0xff);
        }
    };
    for (int i = 0; i < n; ++i) {
        put(l[i]);
        if (channels == 2) put(r[i]);
    }
    std::fwrite(bytes, 1, len, out);
}

}  // namespace

int main(int argc, char** argv) {
    bool f64 = false;
    long chunk = 4096;
    int i = 1;
    for (; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--f64")) {
            f64 = true;
        } else if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc) {
            char* end = nullptr;
            chunk = std::strtol(argv[++i], &end, 10);
            // Rejects trailing characters as in "12k", and keeps the size within 1 to 16777216, so
            // the byte count fits the int that run takes.
            if (!end || *end || chunk <= 0 || chunk > (1L << 24)) return usage();
        } else {
            break;
        }
    }
    if (argc - i != 2) return usage();
    std::FILE* in = std::fopen(argv[i], "rb");
    if (!in) {
        std::fprintf(stderr, "mp3decode: cannot open %s\n", argv[i]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[i + 1], "wb");
    if (!out) {
        std::fprintf(stderr, "mp3decode: cannot create %s\n", argv[i + 1]);
        std::fclose(in);
        return 1;
    }

    static MPSTR mp;
    InitMP3(&mp);
    static Float_t left[1152], right[1152];
    Float_t peak = 0;
    // The range starts inverted, minimum above maximum; if it is still so at the end, the report
    // says "none".
    unsigned char maxGain = 0, minGain = 255;
    std::vector<unsigned char> data(static_cast<size_t>(chunk));
    long frames = 0;

    // Hands the new bytes over once, then keeps calling with no input so that frames already
    // buffered in the decoder come out, until it asks for more. One chunk may thus yield no frame
    // or several.
    auto run = [&](unsigned char* p, int n) {
        for (;;) {
            MP3DecoderOutput o;
            o.lSamp = left;
            o.rSamp = right;
            o.maxSamp = &peak;
            o.maxGain = &maxGain;
            o.minGain = &minGain;
            int done = 0;
            int ret = decodeMP3(&mp, p, n, &done, o);
            if (o.diagnostic) std::fputs(o.diagnostic, stderr);
            p = nullptr;
            n = 0;
            if (ret == MP3DEC_NEED_MORE) break;
            if (ret == MP3DEC_OK) {
                ++frames;
                int channels = mp.fr.stereo;
                // procSamp counts the samples of both channels together: 2304 in stereo means 1152
                // for each.
                int per = o.procSamp / channels;
                writeSamples(out, f64, left, right, per, channels);
            }
        }
    };

    for (;;) {
        size_t got = std::fread(data.data(), 1, data.size(), in);
        if (got == 0) break;
        run(data.data(), static_cast<int>(got));
    }
    // One more round without new bytes collects what the decoder can still give after the end of
    // the file.
    run(nullptr, 0);
    ExitMP3(&mp);
    std::fclose(in);
    // fclose flushes the samples still buffered, so a full disk may show only here.
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "mp3decode: write error\n");
        return 1;
    }
    if (minGain > maxGain)
        std::fprintf(stderr, "frames %ld peak %.6f global_gain none\n", frames, peak);
    else
        std::fprintf(stderr, "frames %ld peak %.6f global_gain %d..%d\n", frames, peak, minGain, maxGain);
    return 0;
}
