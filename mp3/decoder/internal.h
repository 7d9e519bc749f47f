// Declarations shared by the parts of the Layer III decoder.
#pragma once

#include <cstdint>

#include "base/vectorclones.h"
#include "mp3/decoder/decoder.h"

// The filter banks are also built for AVX2 and chosen when the processor has it.
#define MP3_FILTERBANK_CLONES QUELMOR_AVX2_CLONES_FLATTEN

constexpr int FRAMEBUF = 2304;  // 512 bytes of reservoir head room + MAXFRAMESIZE
constexpr int HEADROOM = 512;

// Points the reader at offset off of the frame buffer that starts at base.
void setBitBuffer(MP3BitReader& br, unsigned char* base, int off);
// Bit position from the start of the current frame buffer.
long bitPosition(const MP3BitReader& br);
// Moves to an absolute bit position (clamped to the buffer).
void setBitPosition(MP3BitReader& br, long pos);

namespace bitreader_detail {
inline unsigned byteAt(const MP3BitReader& br, long off) { return (off >= 0 && off < FRAMEBUF) ? br.base[off] : 0u; }
inline long offset(const MP3BitReader& br) { return br.wordpointer - br.base; }
}  // namespace bitreader_detail

// The next 32 bits, MSB first, without moving.
inline uint32_t peek32(const MP3BitReader& br) {
    using namespace bitreader_detail;
    long off = offset(br);
    uint64_t v;
    if (off + 5 <= FRAMEBUF) {
        const unsigned char* p = br.wordpointer;
        v = (static_cast<uint64_t>(p[0]) << 32) | (static_cast<uint64_t>(p[1]) << 24) |
            (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 8) | p[4];
    } else {
        v = (static_cast<uint64_t>(byteAt(br, off)) << 32) | (static_cast<uint64_t>(byteAt(br, off + 1)) << 24) |
            (static_cast<uint64_t>(byteAt(br, off + 2)) << 16) | (static_cast<uint64_t>(byteAt(br, off + 3)) << 8) |
            byteAt(br, off + 4);
    }
    return static_cast<uint32_t>(v >> (8 - br.bitindex));
}

inline void skipbits(MP3BitReader& br, int n) {
    using namespace bitreader_detail;
    long bits = static_cast<long>(br.bitindex) + n;
    long off = offset(br) + (bits >> 3);
    br.bitindex = static_cast<int>(bits & 7);
    if (off >= FRAMEBUF) {
        if (off > FRAMEBUF || br.bitindex) br.overrun = 1;
        off = FRAMEBUF;
        br.bitindex = 0;
    }
    br.wordpointer = br.base + off;
}

inline unsigned int getbits(MP3BitReader& br, int number_of_bits) {
    if (number_of_bits <= 0) return 0;
    uint32_t v = peek32(br) >> (32 - number_of_bits);
    skipbits(br, number_of_bits);
    return v;
}

inline unsigned int get1bit(MP3BitReader& br) { return getbits(br, 1); }

// Reads the side information of mp's frame; tells out the global_gain range.
int do_layer3_sideinfo(PMPSTR mp, MP3DecoderOutput& out);
int III_get_scale_factors_1(MP3BitReader& br, ScaleFactors* scf, gr_info_s* gr_infos);
int III_get_scale_factors_2(MP3BitReader& br, ScaleFactors* scf, gr_info_s* gr_infos, int i_stereo);
int III_dequantize_sample(MP3BitReader& br, double xr[32][18], const ScaleFactors* scf, gr_info_s* gr_infos, int sfreq,
                          int part2bits);
int do_layer3(PMPSTR mp, int* pcm_point, MP3DecoderOutput& out);
int set_pointer(PMPSTR mp, long backstep);

int synth_1to1(SynthState& synth, MP3DecoderOutput& out, const double* bandPtr, int channel, int* pnt);
int synth_1to1_mono(SynthState& synth, MP3DecoderOutput& out, const double* bandPtr, int* pnt);
