// The global_gain fields a walk locates, and the sink it records them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// One located global_gain field of an access unit.
struct GainFixup {
    uint32_t sampleId = 0;       // sample (1-based) holding the field
    uint32_t sample_offset = 0;  // byte of the field's first bit within the sample
    // 0: the field is the byte at sample_offset; 1-7: its first bit_offset bits are
    // the low bits of that byte, the other 8 - bit_offset the high bits of the next.
    uint8_t bit_offset = 0;
    uint8_t channel = 0;    // 0: single channel, LFE or first of a pair; 1: second of a pair
    uint8_t orig_gain = 0;  // value as found, 1-255

    bool operator==(const GainFixup&) const = default;
};

// A run of bits of an access unit, from its first bit.
struct BitSpan {
    uint64_t start = 0;
    uint64_t length = 0;
};

// Where a walk puts what it locates: the non-zero global_gain fields in
// stream order, filed under sampleId, and the range of their values. The
// caller owns it; walks of different streams use different sinks.
struct GainFixupSink {
    std::vector<GainFixup> fixups;
    uint32_t sampleId = 0;  // the sample the next fields are filed under
    uint8_t min_gain = 255;  // of the fields recorded since the last resetRange (255 / 0 when none)
    uint8_t max_gain = 0;

    void add(const GainFixup& f) {
        fixups.push_back(f);
        min_gain = std::min(min_gain, f.orig_gain);
        max_gain = std::max(max_gain, f.orig_gain);
    }
    // Lets go of the fields and of their memory; the range stays.
    void releaseFixups() { std::vector<GainFixup>().swap(fixups); }
    void resetRange() {
        min_gain = 255;
        max_gain = 0;
    }
};
