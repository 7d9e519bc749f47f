// In-memory movie box and track tables shared by the sources of the MP4
// layer; not part of its public interface.
#pragma once

#include "mp4/mp4file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
std::string fourccText(uint32_t type);

inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
void putBe32(std::vector<uint8_t>& out, uint32_t v);
void putBe64(std::vector<uint8_t>& out, uint64_t v);
void putType(std::vector<uint8_t>& out, uint32_t type);

// The error for a file whose structure does not hold together.
MP4Error invalidFile(const std::string& detail, const char* where);

// One box below the top level. A container keeps its children parsed (and
// in `data` the bytes that come before them, e.g. a full box's version and
// flags); any other box keeps its payload as read.
struct Box {
    uint32_t type = 0;
    bool large = false;      // read with a 64-bit size: written that way again
    bool container = false;
    std::vector<uint8_t> data;
    std::vector<std::unique_ptr<Box>> children;
    std::vector<uint8_t> trailing;  // bytes after the last child, too few for a box

    Box* child(uint32_t t) const;
    uint64_t totalSize() const;
    void serialize(std::vector<uint8_t>& out) const;
};

struct StscRun {
    uint32_t firstChunk;       // 1-based
    uint32_t samplesPerChunk;
    uint64_t chunks;           // chunks the run covers
    uint64_t firstSample;      // 1-based number of the run's first sample
};

struct Track {
    MP4TrackId id = 0;
    uint32_t handler = 0;
    uint32_t timescale = 0;
    Box* stsd = nullptr;
    Box* chunkBox = nullptr;   // stco or co64
    bool co64 = false;
    std::vector<uint64_t> chunkOffsets;
    std::vector<StscRun> stsc;
    uint32_t constSize = 0;    // non-zero: every sample has this size
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> prefix;  // with `sizes`: bytes of the samples before sample i+1
    uint32_t sampleCount = 0;
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // (count, delta)

    uint32_t sampleSize(MP4SampleId id) const { return constSize ? constSize : sizes[id - 1]; }
    // Bytes of samples first..first+count-1 (1-based).
    uint64_t bytesOf(uint64_t first, uint64_t count) const {
        return constSize ? count * constSize : prefix[first - 1 + count] - prefix[first - 1];
    }
    // Rewrites the chunk offset box from chunkOffsets (as co64 when `co64`).
    void storeChunkOffsets();
};

// One chunk of the optimised rewrite, in output order.
struct PlannedChunk {
    size_t track;
    uint32_t chunk;  // 0-based
    uint64_t source;
    uint64_t size;
};

struct MP4Tree {
    std::unique_ptr<Box> moov;
    size_t moovIndex = 0;  // among the top-level boxes
    Box* mvhd = nullptr;
    std::vector<Track> tracks;

    std::vector<PlannedChunk> plan;
    uint64_t outputSize = 0;
};

// Parses a movie box payload (the bytes after its header).
std::unique_ptr<MP4Tree> parseMovie(const std::vector<uint8_t>& payload, bool large,
                                    uint64_t fileSize);
