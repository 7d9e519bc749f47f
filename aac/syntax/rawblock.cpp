// Raw data block: channel elements parsed through their channel streams,
// every other element passed over bit-exactly.
#include "aac/syntax/rawblock.h"

#include <algorithm>
#include <memory>

#include "aac/syntax/ics.h"

namespace {

// Walks one raw data block in bit order, handing channel elements to the channel-stream parser and
// skipping the payload of the others. Non-resilient streams are driven by a 3-bit id before each
// element until the end id; resilient ones take their element order from the channel
// configuration. The block state carries the channel counters, the optional outputs and the two
// bit positions which the channel decoders leave behind for the CRC spans. The first non-zero
// result ends the walk, since an element can be located only by parsing those before it.
enum : uint8_t {
    ID_SCE = 0,
    ID_CPE = 1,
    ID_CCE = 2,
    ID_LFE = 3,
    ID_DSE = 4,
    ID_PCE = 5,
    ID_FIL = 6,
    ID_END = 7,
};

constexpr unsigned kMaxChannelElements = 32;

// Element records are large; one per walk thread is reused and zeroed per element.
element& freshElement() {
    static thread_local std::unique_ptr<element> ele(new element);
    *ele = element{};
    // The same object is returned on every call in a thread, so a caller has to be done with one
    // element before starting the next.
    return *ele;
}

void data_stream_element(bitfile& ld) {
    ld.read(4);  // element_instance_tag
    uint32_t align = ld.read1();
    uint32_t count = ld.read(8);
    // 255 is an escape that adds a second byte: 255 followed by 10 gives 265 bytes, and the
    // largest count is 510.
    if (count == 255) count += ld.read(8);
    // The padding lies between the count and the payload, so aligning has to wait until the whole
    // count is read.
    if (align) ld.byte_align();
    ld.skip(8ull * count);
}

void program_config_element(bitfile& ld) {
    ld.read(4);  // element_instance_tag
    ld.read(2);  // object_type
    ld.read(4);  // sf_index
    // Separate declarators are evaluated left to right, which keeps these reads in bitstream
    // order; as arguments of one call their order would be unspecified.
    unsigned front = ld.read(4), side = ld.read(4), back = ld.read(4);
    unsigned lfe = ld.read(2), assoc = ld.read(3), cc = ld.read(4);
    if (ld.read1()) ld.read(4);  // mono mixdown element
    if (ld.read1()) ld.read(4);  // stereo mixdown element
    if (ld.read1()) ld.read(3);  // matrix_mixdown_idx and pseudo_surround_enable
    ld.skip(5ull * (front + side + back));  // is_cpe and tag per element
    ld.skip(4ull * (lfe + assoc));
    ld.skip(5ull * cc);  // independently-switched bit and tag
    ld.byte_align();
    // The length is read while the argument is evaluated, so the skip starts just after the length
    // byte.
    ld.skip(8ull * ld.read(8));  // comment field
}

// Fill element following a channel element, taken as its extension.
uint8_t trailingFill(const stream_config& cfg, raw_block_state& st, bitfile& ld) {
    // Peeking leaves any other id unread for the main loop.
    if (ld.peek(3) != ID_FIL) return 0;
    ld.skip(3);
    if (st.stats) ++st.stats->fill;
    return fill_element(cfg, ld, true);
}

}  // namespace

uint8_t fill_element(const stream_config&, bitfile& ld, bool sbrAllowed) {
    uint32_t count = ld.read(4);
    // The escape byte counts from 14: a byte of 0 gives 14, 1 gives 15 and 255 gives 269.
    if (count == 15) count += ld.read(8) - 1;
    if (count == 0) return 0;
    // The type belongs to the counted bytes, so it is peeked and the skip below still covers the
    // full count.
    uint32_t type = ld.peek(4);
    if ((type == 13 || type == 14) && !sbrAllowed) return AAC_SBR_FILL;
    ld.skip(8ull * count);
    return 0;
}

uint8_t decode_sce_lfe(const stream_config& cfg, raw_block_state& st, bitfile& ld, uint8_t) {
    if (st.channel_elements >= kMaxChannelElements) return AAC_CHANNELS;
    element& ele = freshElement();
    ele.element_instance_tag = (uint8_t)ld.read(4);
    // Numbers advance by two even for a single channel, so an element starts on an even number and
    // a pair can take the next odd one.
    ele.channel = st.channels;
    ele.paired_channel = -1;
    uint8_t r = individual_channel_stream(cfg, ele, ld, ele.ics1, 0, st.sink, st.stats);
    if (r) return r;
    // Taken before the trailing fill element is consumed, which keeps that fill out of the CRC
    // span.
    st.elementEnd = ld.consumed();
    if (!isErrorResilient(cfg) && (r = trailingFill(cfg, st, ld))) return r;
    st.channels += 2;
    st.channel_elements += 1;
    return 0;
}

uint8_t decode_cpe(const stream_config& cfg, raw_block_state& st, bitfile& ld) {
    if (st.channel_elements >= kMaxChannelElements) return AAC_CHANNELS;
    element& ele = freshElement();
    ele.element_instance_tag = (uint8_t)ld.read(4);
    ele.common_window = (uint8_t)ld.read1();
    ele.channel = st.channels;
    ele.paired_channel = (int16_t)(ele.channel + 1);
    const bool er = isErrorResilient(cfg);
    uint8_t r;
    ic_stream& ics1 = ele.ics1;
    if (ele.common_window) {
        if ((r = ics_info(cfg, ics1, ld, 1))) return r;
        ics1.ms_mask_present = (uint8_t)ld.read(2);
        if (st.stats && ics1.ms_mask_present) ++st.stats->msMask;
        // Mask 1 sends one flag per group and band, such as 8 x 14 = 112 bits; other values send
        // none here.
        if (ics1.ms_mask_present == 1)
            for (unsigned g = 0; g < ics1.num_window_groups; ++g)
                for (unsigned b = 0; b < ics1.max_sfb; ++b) ics1.ms_used[g][b] = (uint8_t)ld.read1();
        if (er && ics1.predictor_data_present) {
            ics1.ltp.data_present = (uint8_t)ld.read1();
            if (ics1.ltp.data_present && (r = ltp_data(cfg, ics1, ics1.ltp, ld))) return r;
        }
        // The second stream of a common-window pair inherits the window layout, so the copy has to
        // follow all the shared fields and precede the first stream's own data.
        ele.ics2 = ics1;
    } else {
        ics1.ms_mask_present = 0;
    }
    if ((r = individual_channel_stream(cfg, ele, ld, ics1, 0, st.sink, st.stats))) return r;
    if (ele.common_window && er && ics1.predictor_data_present) {
        ele.ics2.ltp2.data_present = (uint8_t)ld.read1();
        if (ele.ics2.ltp2.data_present && (r = ltp_data(cfg, ele.ics2, ele.ics2.ltp2, ld))) return r;
    }
    st.secondStream = ld.consumed();
    if ((r = individual_channel_stream(cfg, ele, ld, ele.ics2, 1, st.sink, st.stats))) return r;
    st.elementEnd = ld.consumed();
    if (!er && (r = trailingFill(cfg, st, ld))) return r;
    st.channels += 2;
    st.channel_elements += 1;
    return 0;
}

uint8_t quelmor_raw_data_block(const stream_config& cfg, raw_block_state& st, bitfile& ld) {
    if (isErrorResilient(cfg)) {
        static constexpr uint8_t kSequences[8][6] = {
            {}, {ID_SCE, ID_END}, {ID_CPE, ID_END}, {ID_SCE, ID_CPE, ID_END},
            {ID_SCE, ID_CPE, ID_SCE, ID_END}, {ID_SCE, ID_CPE, ID_CPE, ID_END},
            {ID_SCE, ID_CPE, ID_CPE, ID_LFE, ID_END},
            {ID_SCE, ID_CPE, ID_CPE, ID_CPE, ID_LFE},
        };
        if (cfg.channelConfiguration == 0 || cfg.channelConfiguration > 7)
            return st.result = AAC_ER_CHANNEL_CONFIG;
        const uint8_t* seq = kSequences[cfg.channelConfiguration];
        // Row 7 fills five slots with no end id, and its sixth is zero, which equals ID_SCE; a
        // limit of 6 would walk an extra element.
        const unsigned n = cfg.channelConfiguration == 7 ? 5 : 6;
        for (unsigned i = 0; i < n && seq[i] != ID_END; ++i) {
            uint8_t r = seq[i] == ID_CPE ? decode_cpe(cfg, st, ld) : decode_sce_lfe(cfg, st, ld, seq[i]);
            if (r) return st.result = r;
        }
        ld.byte_align();
        return st.result = 0;
    }
    // The bits an ADTS CRC covers: the first 192 of a single channel or LFE
    // element; of a pair, the first 192 before its second stream and the
    // first 128 of that stream; every bit of a program config or data
    // stream element; none of a fill element.
    auto protect = [&](uint64_t from, uint64_t to, uint64_t most) {
        // The order test drops empty spans and keeps the unsigned subtraction from wrapping. A
        // 300-bit single channel element is recorded as 192 bits, a 120-bit one as 120.
        if (st.crcSpans && to > from) st.crcSpans->push_back({from, std::min<uint64_t>(to - from, most)});
    };
    for (;;) {
        uint8_t r = 0;
        // Noted before the id is read, so the three id bits count towards the protected span.
        const uint64_t at = ld.consumed();
        const uint32_t id = ld.read(3);
        switch (id) {
        case ID_END:
            ld.byte_align();
            return st.result = 0;
        case ID_SCE:
            r = decode_sce_lfe(cfg, st, ld, ID_SCE);
            break;
        case ID_LFE:
            r = decode_sce_lfe(cfg, st, ld, ID_LFE);
            break;
        case ID_CPE:
            r = decode_cpe(cfg, st, ld);
            break;
        case ID_CCE:
            r = AAC_COUPLING;
            break;
        case ID_DSE:
            data_stream_element(ld);
            if (st.stats) ++st.stats->dse;
            break;
        case ID_PCE:
            program_config_element(ld);
            if (st.stats) ++st.stats->pce;
            break;
        case ID_FIL:
            r = fill_element(cfg, ld, false);
            if (st.stats) ++st.stats->fill;
            break;
        }
        if (r) return st.result = r;
        if (id == ID_SCE || id == ID_LFE) {
            protect(at, st.elementEnd, 192);
        } else if (id == ID_CPE) {
            protect(at, st.secondStream, 192);
            // With the element at bit 0, its second stream at 500 and its end at 900, the spans
            // are 192 bits from 0 and 128 bits from 500.
            protect(st.secondStream, st.elementEnd, 128);
        } else if (id == ID_DSE || id == ID_PCE) {
            protect(at, ld.consumed(), UINT64_MAX);
        }
    }
}
