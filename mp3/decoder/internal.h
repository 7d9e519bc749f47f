// Declarations shared by the parts of the Layer III decoder.
#pragma once

#include <cstdint>

#include "mp3/decoder/decoder.h"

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
unsigned int getbits(int number_of_bits);
unsigned int getbits_fast(int number_of_bits);
unsigned int get1bit();
// Bit position from the start of the current frame buffer.
long bitPosition();
// Moves to an absolute bit position (clamped to the buffer).
void setBitPosition(long pos);
// The next 32 bits, MSB first, without moving.
uint32_t peek32();
void skipbits(int n);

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
