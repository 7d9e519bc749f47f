// One AAC access unit: walk its syntax to locate the global_gain fields and,
// when the file is being analysed, decode it with libfaad.
#pragma once

#include <neaacdec.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aac/syntax/gainfixup.h"
#include "aac/syntax/streamconfig.h"
#include "aac/syntax/walkstats.h"

struct WalkResult {
    uint8_t error = 0;             // 0 or a walker result code
    uint32_t bytesconsumed = 0;    // bits consumed, rounded up to bytes; set unless the walk failed inside
    uint64_t bitsconsumed = 0;     // reader position at the end or at the point of failure
    uint8_t channel_elements = 0;  // SCE, CPE and LFE elements met
};

// Walks one access unit of a stream with configuration cfg, adding a
// GainFixup (filed under sink->sampleId) for every non-zero global_gain to
// sink; sink may be null. stats, when given, counts the coding tools met.
// Includes the checks for no channel element (12) and for a walk past the
// end of the unit (14).
// crcSpans, when given, gets the spans of the unit an ADTS CRC covers.
WalkResult quelmorWalk(const stream_config& cfg, const uint8_t* buffer, size_t buffer_size, GainFixupSink* sink,
                       WalkStats* stats = nullptr, std::vector<BitSpan>* crcSpans = nullptr);

// Walks the access unit into sink (quelmorWalk) and, when samples are
// wanted, decodes it with hDecoder. Returns libfaad's sample buffer
// (interleaved doubles, valid until the next decode on hDecoder) or null.
// frameInfo gets bytesconsumed and error (the walker's code, or libfaad's
// after a decode). A missing decoder, frame info or buffer returns null and
// leaves frameInfo untouched.
void* quelmorDecode(NeAACDecHandle hDecoder, const stream_config& cfg, GainFixupSink* sink, bool wantSamples,
                    NeAACDecFrameInfo* frameInfo, unsigned char* buffer, unsigned long buffer_size);
