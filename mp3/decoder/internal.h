// Declarations shared by the parts of the Layer III decoder.
#pragma once

#include <cstdint>

#include "mp3/decoder/decoder.h"

// The filter banks are also built for AVX2 and chosen when the processor has
// it: wider vectors, same operations in the same order, same samples (no
// fused multiply-add, which needs FMA, not AVX2).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(QUELMOR_NO_TARGET_CLONES)
#if __has_attribute(target_clones)
#define MP3_FILTERBANK_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#endif
#endif
#ifndef MP3_FILTERBANK_CLONES
#define MP3_FILTERBANK_CLONES
#endif

constexpr int FRAMEBUF = 2304;  // 512 bytes of reservoir head room + MAXFRAMESIZE
constexpr int HEADROOM = 512;

// MSB-first bit reader over one frame buffer. Reads past the buffer's end
// yield zeros and set overrun; the pointer never leaves the buffer.
struct MP3BitReader {
    unsigned char* wordpointer = nullptr;
    int bitindex = 0;
    unsigned char* base = nullptr;  // start of the frame buffer being read
    int overrun = 0;
};
extern MP3BitReader mp3Bits;

// Points the reader at offset off of the frame buffer that starts at base.
void setBitBuffer(unsigned char* base, int off);
// Bit position from the start of the current frame buffer.
long bitPosition();
// Moves to an absolute bit position (clamped to the buffer).
void setBitPosition(long pos);

namespace bitreader_detail {
inline unsigned byteAt(long off) { return (off >= 0 && off < FRAMEBUF) ? mp3Bits.base[off] : 0u; }
inline long offset() { return mp3Bits.wordpointer - mp3Bits.base; }
}  // namespace bitreader_detail

// The next 32 bits, MSB first, without moving.
inline uint32_t peek32() {
    using namespace bitreader_detail;
    long off = offset();
    uint64_t v;
    if (off + 5 <= FRAMEBUF) {
        const unsigned char* p = mp3Bits.wordpointer;
        v = (static_cast<uint64_t>(p[0]) << 32) | (static_cast<uint64_t>(p[1]) << 24) |
            (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 8) | p[4];
    } else {
        v = (static_cast<uint64_t>(byteAt(off)) << 32) | (static_cast<uint64_t>(byteAt(off + 1)) << 24) |
            (static_cast<uint64_t>(byteAt(off + 2)) << 16) | (static_cast<uint64_t>(byteAt(off + 3)) << 8) |
            byteAt(off + 4);
    }
    return static_cast<uint32_t>(v >> (8 - mp3Bits.bitindex));
}

inline void skipbits(int n) {
    using namespace bitreader_detail;
    long bits = static_cast<long>(mp3Bits.bitindex) + n;
    long off = offset() + (bits >> 3);
    mp3Bits.bitindex = static_cast<int>(bits & 7);
    if (off >= FRAMEBUF) {
        if (off > FRAMEBUF || mp3Bits.bitindex) mp3Bits.overrun = 1;
        off = FRAMEBUF;
        mp3Bits.bitindex = 0;
    }
    mp3Bits.wordpointer = mp3Bits.base + off;
}

inline unsigned int getbits(int number_of_bits) {
    if (number_of_bits <= 0) return 0;
    uint32_t v = peek32() >> (32 - number_of_bits);
    skipbits(number_of_bits);
    return v;
}

inline unsigned int getbits_fast(int number_of_bits) { return getbits(number_of_bits); }

inline unsigned int get1bit() { return getbits(1); }

struct gr_info_s {
    int scfsi;
    int part2_3_length;
    int big_values;
    int scalefac_compress;
    int block_type;
    int mixed_block_flag;
    int table_select[3];
    int subblock_gain[3];
    int maxband[3];
    int maxbandl;
    int maxb;
    int region1start;
    int region2start;
    int preflag;
    int scalefac_scale;
    int count1table_select;
    int global_gain;
    int gainIndex;        // gain base: index into gainpow2 (pow2gain)
    int fullGainIndex[3]; // short windows: gain base plus 8 x subblock_gain
    int lastLine;         // highest nonzero line + 1 (0 when all are zero)
};

struct III_sideinfo {
    int main_data_begin;
    int private_bits;
    struct {
        gr_info_s gr[2];
    } ch[2];
};

// Scale factors of one channel, kept across the two granules of a frame.
struct ScaleFactors {
    int l[23];
    int s[13][3];
    // LSF intensity stereo: the illegal position of each band (2^slen - 1).
    int isMaxL[23];
    int isMaxS[13];
};

extern III_sideinfo sideinfo;

int do_layer3_sideinfo(frame* fr);
int III_get_scale_factors_1(ScaleFactors* scf, gr_info_s* gr_infos);
int III_get_scale_factors_2(ScaleFactors* scf, gr_info_s* gr_infos, int i_stereo);
int III_dequantize_sample(double xr[32][18], const ScaleFactors* scf, gr_info_s* gr_infos, int sfreq,
                          int part2bits);
void init_layer3(int down_sample_sblimit);
int do_layer3(PMPSTR mp, int* pcm_point);
int set_pointer(PMPSTR mp, long backstep);

void make_decode_tables(long scaleval);
int synth_1to1(PMPSTR mp, double* bandPtr, int channel, int* pnt);
int synth_1to1_mono(PMPSTR mp, double* bandPtr, int* pnt);
