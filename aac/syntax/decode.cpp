// Access-unit decode frame: the syntax walk, then libfaad when samples are wanted.
#include "aac/syntax/decode.h"

#include <cstring>

#include "aac/syntax/bitreader.h"
#include "aac/syntax/faaddecoder.h"
#include "aac/syntax/ics.h"
#include "aac/syntax/rawblock.h"

// Walks the syntax of one access unit and then, if the walk succeeds and samples are wanted, hands
// the same bytes to libfaad. The walk runs first, so a unit it refuses does not reach the decoder
// and its error code goes to the caller instead.
WalkResult quelmorWalk(const stream_config& cfg, const uint8_t* buffer, size_t buffer_size, GainFixupSink* sink,
                       WalkStats* stats, std::vector<BitSpan>* crcSpans) {
    WalkResult out;
    static thread_local bitfile ld;  // keeps its buffer between units
    ld.start(buffer, buffer_size);
    raw_block_state st;
    st.sink = sink;
    st.stats = stats;
    st.crcSpans = crcSpans;
    out.error = quelmor_raw_data_block(cfg, st, ld);
    out.channel_elements = st.channel_elements;
    out.bitsconsumed = ld.consumed();
    if (out.error) return out;
    if (st.channel_elements == 0) {
        out.error = AAC_CHANNELS;
        return out;
    }
    out.bytesconsumed = (uint32_t)((ld.consumed() + 7) / 8);
    // Reads past the end give zeros rather than fail, so a truncated unit can finish its walk and
    // is caught here by position: a 5-byte unit fails from bit 64 on.
    if (ld.error()) out.error = AAC_BUFFER_TOO_SMALL;
    return out;
}

void* quelmorDecode(NeAACDecHandle hDecoder, const stream_config& cfg, GainFixupSink* sink, bool wantSamples,
                    NeAACDecFrameInfo* frameInfo, unsigned char* buffer, unsigned long buffer_size) {
    if (!hDecoder || !frameInfo || !buffer) return nullptr;
    // Cleared first, so a return without a decode leaves zeros beside the two fields set from the
    // walk.
    std::memset(frameInfo, 0, sizeof *frameInfo);
    WalkResult w = quelmorWalk(cfg, buffer, buffer_size, sink);
    frameInfo->bytesconsumed = w.bytesconsumed;
    frameInfo->error = w.error;
    if (w.error || !wantSamples) return nullptr;
    return const_cast<double*>(FaadDecoder::decodeWith(hDecoder, buffer, buffer_size, *frameInfo));
}
