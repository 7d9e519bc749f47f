// MPEG-1/2/2.5 Layer III decoder: one frame per call, unclipped double
// samples on the 16-bit scale, with peak and global_gain range tracking.
#pragma once

#include <cstdint>

#include "base/sample.h"

constexpr int MAXFRAMESIZE = 1792;

enum { MP3DEC_ERR = -1, MP3DEC_OK = 0, MP3DEC_NEED_MORE = 1 };

// One block of input bytes in the decoder's chain.
struct buf {
    unsigned char* pnt;
    int32_t size;
    int32_t pos;
    buf* next;
    buf* prev;
};

// A decoded frame header.
struct frame {
    int32_t stereo;
    int32_t jsbound;
    int32_t single;
    int32_t lsf;
    int32_t mpeg25;
    int32_t header_change;
    int32_t lay;
    int32_t error_protection;
    int32_t bitrate_index;
    int32_t sampling_frequency;
    int32_t padding;
    int32_t extension;
    int32_t mode;
    int32_t mode_ext;
    int32_t copyright;
    int32_t original;
    int32_t emphasis;
    int32_t framesize;  // frame length without the 4 header bytes; 0 for free format
};

// MSB-first bit reader over one frame buffer. Reads past the buffer's end
// yield zeros and set overrun; the pointer never leaves the buffer.
struct MP3BitReader {
    unsigned char* wordpointer;
    int bitindex;
    unsigned char* base;  // start of the frame buffer being read
    int overrun;
};

// Side information of one granule of one channel.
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
    int gainIndex;         // gain base: index into gainpow2 (pow2gain)
    int fullGainIndex[3];  // short windows: gain base plus 8 x subblock_gain
    int lastLine;          // highest nonzero line + 1 (0 when all are zero)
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

// The polyphase synthesis history of one stream: per channel a ring of
// sixteen 64-value matrixing vectors, newest at bo.
struct SynthState {
    double buffs[2][1024];
    int bo;
};

// The whole state of one decoder. Decoders share nothing that changes, so
// each may run in a thread of its own.
struct mpstr_tag {
    buf* head;
    buf* tail;
    int vbr_header;
    int num_frames;
    int header_parsed;
    int side_parsed;
    int data_parsed;
    int free_format;
    int old_free_format;
    int bsize;
    int framesize;
    int ssize;
    int dsize;
    int fsizeold;
    int fsizeold_nopadding;
    frame fr;
    unsigned char bsspace[2][2304];
    double hybrid_block[2][2][576];
    int hybrid_blc[2];
    uint32_t header;
    int bsnum;
    SynthState synth;  // polyphase synthesis history
    int sync_bitstream;
    MP3BitReader bits;      // reader over the frame buffer in bsspace[bsnum]
    III_sideinfo sideinfo;  // of the frame being decoded
    // Per-channel scratch, rewritten every granule.
    ScaleFactors scalefacs[2];
    double hybridIn[2][32][18];
    double hybridOut[2][18][32];
};
using MPSTR = mpstr_tag;
using PMPSTR = mpstr_tag*;

// Where one decodeMP3 call puts its results; the caller sets the cursors and
// trackers before every call. Null sample cursors store no samples: the
// peak and the gain range are still tracked.
struct MP3DecoderOutput {
    Float_t* lSamp = nullptr;      // left (channel 0) write cursor
    Float_t* rSamp = nullptr;      // right (channel 1) write cursor
    Float_t* maxSamp = nullptr;    // running peak, raised, never lowered
    int procSamp = 0;              // samples stored in this call, both channels
    unsigned char* maxGain = nullptr;  // running largest global_gain
    unsigned char* minGain = nullptr;  // running smallest global_gain
    // Set by the call when it has a line for the standard error stream (an
    // input block that could not be kept, a frame longer than the buffer).
    const char* diagnostic = nullptr;
    // Not null: the frame is decoded only up to its subband samples, which
    // are stored here instead of being synthesised (no samples, no peak):
    // per time slot 32 values of channel 0, then 32 of channel 1 for a
    // two-channel frame. subbandSlots counts the slots stored in this call,
    // subbandChannels tells their layout (1 or 2).
    double* subbands = nullptr;
    int subbandSlots = 0;
    int subbandChannels = 0;
    // Set when the call started the decoder afresh (side information it
    // could not read), its synthesis history too.
    bool restarted = false;
};

// The synthesis history of a new stream, as InitMP3 sets it.
void InitSynth(SynthState& synth);
// Synthesises one time slot of subband samples (32 values per channel;
// right null for one channel) as a frame's decoding does, storing the
// samples at out's cursors and raising its peak.
void SynthesiseSlot(SynthState& synth, MP3DecoderOutput& out, const double* left, const double* right);

// Prepares mp for a new stream; returns 1. The decoder's constant tables are
// built once per process, on first use.
int InitMP3(PMPSTR mp);

// Appends isize bytes of in (when not null) and advances by at most one frame.
int decodeMP3(PMPSTR mp, unsigned char* in, int isize, int* done, MP3DecoderOutput& out);

// Frees every input block still held.
void ExitMP3(PMPSTR mp);
