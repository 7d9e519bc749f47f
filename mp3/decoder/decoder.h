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

// The whole state of one decoder.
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
    // Polyphase synthesis history: per channel a ring of sixteen 64-value
    // matrixing vectors, newest at synth_bo.
    double synth_buffs[2][1024];
    int synth_bo;
    int sync_bitstream;
};
using MPSTR = mpstr_tag;
using PMPSTR = mpstr_tag*;

// Output cursors and trackers shared by the decoder and its caller, who sets
// them before every decodeMP3 call.
struct MP3DecoderOutput {
    Float_t* lSamp = nullptr;      // left (channel 0) write cursor
    Float_t* rSamp = nullptr;      // right (channel 1) write cursor
    Float_t* maxSamp = nullptr;    // running peak, raised, never lowered
    int procSamp = 0;              // samples stored in this call, both channels
    unsigned char* maxGain = nullptr;  // running largest global_gain
    unsigned char* minGain = nullptr;  // running smallest global_gain
};

extern MP3DecoderOutput mp3Out;

// Forgets the cursors and trackers (tests call this between cases).
void resetMP3DecoderOutput();

// Prepares mp for a new stream and builds the decoder tables; returns 1.
int InitMP3(PMPSTR mp);

// Appends isize bytes of in (when not null) and advances by at most one frame.
int decodeMP3(PMPSTR mp, unsigned char* in, int isize, int* done);

// Frees every input block still held.
void ExitMP3(PMPSTR mp);
