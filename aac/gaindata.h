// One open AAC file of the AAC gain engine.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aac/syntax/gainfixup.h"
#include "aac/syntax/streamconfig.h"

class MP4MetaFile;
class Report;

typedef double decode_t;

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
    Report* report = nullptr;  // the opener's, told everything about the file
    PreserveTimestamp* preserve_timestamp = nullptr;
    int track = 0;
    uint32_t samplerate = 0;  // of the decoded samples
    uint8_t channels = 0;
    // libavcodec refuses the configuration: libfaad decodes the samples.
    bool faadSamples = false;
    int gain_read = 0;
    int abort = 0;
    int abort_before_walk = 0;  // abort as it was before the measuring walk

    int analyze = 0;
    int open_for_write = 0;
    // False: the rewrite is created under its temporary name from the start,
    // as on a file system without unnamed files.
    bool unnamedRewrite = true;
    // The last walk's fields in file order, filed under their samples, and
    // the range of the non-zero global_gain values of the analysis.
    GainFixupSink walk;
    decode_t peak = 0.0;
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
