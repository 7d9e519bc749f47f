// Records shared by the AAC gain engine and the AAC syntax walker: one open
// file, one located global_gain field, and what the walker knows of the stream.
#pragma once

#include <neaacdec.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

class MP4MetaFile;

typedef double decode_t;

// One located global_gain field of an access unit.
struct GainFixup {
    GainFixup* next = nullptr;  // next record in file order
    uint32_t sampleId = 0;      // MP4 sample (1-based) holding the field
    uint32_t sample_offset = 0; // byte of the field's first bit within the sample
    // 0: the field is the byte at sample_offset; 1-7: its first bit_offset bits are
    // the low bits of that byte, the other 8 - bit_offset the high bits of the next.
    uint8_t bit_offset = 0;
    uint8_t channel = 0;    // 0: single channel, LFE or first of a pair; 1: second of a pair
    uint8_t orig_gain = 0;  // value as found, 1-255
};

// What the syntax walker knows of the stream; fixed for the file.
struct stream_config {
    uint8_t object_type = 0;  // 1 Main, 2 LC, 4 LTP, 17 ER LC, 19 ER LTP, 23 LD
    uint8_t sf_index = 0;     // sampling frequency index 0-11
    uint16_t frameLength = 1024;  // 1024 or 960; 512 or 480 for object type 23
    uint8_t channelConfiguration = 0;
    uint8_t aacSectionDataResilienceFlag = 0;
    uint8_t aacScalefactorDataResilienceFlag = 0;
    uint8_t aacSpectralDataResilienceFlag = 0;
};

// The file's status as read at open; only its access and modification times are used.
struct PreserveTimestamp {
    struct stat savedAttributes;
};

// One open AAC file; the driver holds it as an opaque handle. The engine owns
// and releases everything the pointers name (aac_close).
struct GainData {
    std::string mp4file_name;
    // The rewrite's temporary name while it has one (only at close, from
    // just before it takes the file's place); empty otherwise.
    std::string temp_name;
    MP4MetaFile* mp4MetaFile = nullptr;
    NeAACDecHandle hDecoder = nullptr;  // only while a walk runs; opened from audioSpecificConfig
    PreserveTimestamp* preserve_timestamp = nullptr;
    int track = 0;
    uint32_t samplerate = 0;
    uint8_t channels = 0;
    int gain_read = 0;
    int abort = 0;
    int analyze = 0;
    int use_temp = 1;
    int open_for_write = 0;
    uint32_t sampleId = 0;  // sample being walked (1-based); gain records are filed under it
    GainFixup* GainHead = nullptr;
    GainFixup* GainTail = nullptr;
    decode_t peak = 0.0;
    uint8_t min_gain = 255;
    uint8_t max_gain = 0;
    uint32_t free_atom_size = 0;
    uint32_t sample_count = 0;  // samples of the track as read at open
    uint64_t sample_bytes = 0;  // and their bytes: the rewrite must hold them all
    stream_config config;  // taken from the AudioSpecificConfig at open
    std::vector<uint8_t> audioSpecificConfig;  // the track's, as read at open
    // The last walk's fields were let go before a change used them
    // (aac_release_walk): the next change walks the same bytes again for them.
    int walk_released = 0;

    GainData() = default;
    GainData(const GainData&) = delete;
    GainData& operator=(const GainData&) = delete;
};

// Frees every GainFixup of gd's list and empties it.
inline void releaseGainFixups(GainData& gd) {
    for (GainFixup* f = gd.GainHead; f;) {
        GainFixup* n = f->next;
        delete f;
        f = n;
    }
    gd.GainHead = gd.GainTail = nullptr;
}

// Process-wide state of the AAC side: the file being walked.
struct AacWalkState {
    GainData* theGainData = nullptr;  // set by the engine before each walk
};
inline AacWalkState aacWalkState;

inline void resetAacWalkState() { aacWalkState = AacWalkState{}; }
