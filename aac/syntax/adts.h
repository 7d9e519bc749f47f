// ADTS framing: the header fields the walker needs and the access units a stream holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aac/syntax/gainfixup.h"
#include "aac/syntax/streamconfig.h"

struct AdtsFrame {
    size_t offset = 0;      // of the frame header in the stream
    size_t frameLength = 0; // header included
    size_t headerLength = 0;  // 7, or 9 with a CRC
    uint8_t profile = 0;    // object type - 1
    uint8_t sf_index = 0;
    uint8_t channelConfiguration = 0;
    uint8_t rawBlocks = 0;  // raw data blocks in the frame minus one
};

// Parses the header at data[0..size); false when it is not an ADTS header or
// the frame does not fit.
bool parseAdtsHeader(const uint8_t* data, size_t size, AdtsFrame& f);

// Every frame from the start of the stream; stops at the first bytes that are
// not a complete ADTS frame (reported through *trailing, the bytes left).
std::vector<AdtsFrame> splitAdts(const uint8_t* data, size_t size, size_t* trailing = nullptr);

// The stream configuration an ADTS header implies.
stream_config adtsStreamConfig(const AdtsFrame& f);

// An AudioSpecificConfig (2 bytes) for the same stream, for the decoders.
std::vector<uint8_t> adtsAudioSpecificConfig(const AdtsFrame& f);

// The sampling rate in Hz the header's index names; 0 for the reserved ones.
uint32_t adtsSampleRate(const AdtsFrame& f);

// True when both headers describe the same stream: profile, rate and channels.
bool sameAdtsStream(const AdtsFrame& a, const AdtsFrame& b);

// True when data[0..n) starts with an ADTS header of a stream the walker
// knows (AAC Main, LC, SSR or LTP at a defined rate) whose frame is followed
// by a second header of the same stream, or ends exactly at n.
bool holdsAdtsFrames(const uint8_t* data, size_t n);

// The CRC of the frame at `frame` (of headerLength 9): the header without
// its CRC word, then the spans of the payload a walk gave (quelmorWalk).
uint16_t adtsFrameCrc(const uint8_t* frame, size_t frameLength, const std::vector<BitSpan>& spans);
