// The Layer III decoder fed arbitrary bytes in arbitrary pieces.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mp3/decoder/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MPSTR mp;
    static Float_t lsamples[1152], rsamples[1152];
    Float_t peak = 0.0;
    unsigned char minGain = 255, maxGain = 0;
    InitMP3(&mp);
    // The first byte sets the piece sizes: 0 hands the stream over whole,
    // other values cut it into pieces of varying length.
    const unsigned step = size ? data[0] : 0;
    size_t pos = size ? 1 : 0;
    unsigned piece = 0;
    std::vector<unsigned char> chunk;
    while (pos < size) {
        size_t n = size - pos;
        if (step) {
            n = 1 + ((step * 7u + piece * 131u) % (2u * step + 1u));
            if (n > size - pos) n = size - pos;
        }
        ++piece;
        chunk.assign(data + pos, data + pos + n);
        pos += n;
        unsigned char* in = chunk.data();
        int len = static_cast<int>(n);
        // Take every frame the decoder can give before handing it more.
        for (int guard = 0; guard < 64; ++guard) {
            MP3DecoderOutput out;
            out.lSamp = lsamples;
            out.rSamp = rsamples;
            out.maxSamp = &peak;
            out.maxGain = &maxGain;
            out.minGain = &minGain;
            int done = 0;
            const int r = decodeMP3(&mp, in, len, &done, out);
            in = nullptr;
            len = 0;
            if (r == MP3DEC_NEED_MORE) break;
        }
    }
    ExitMP3(&mp);
    return 0;
}
