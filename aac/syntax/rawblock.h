// Walker over the syntax elements of one AAC raw data block.
#pragma once

#include <cstdint>
#include <vector>

#include "aac/syntax/gainfixup.h"
#include "aac/syntax/bitreader.h"
#include "aac/syntax/ics.h"

// Per access unit; nothing carries over to the next one.
struct raw_block_state {
    uint8_t channel_elements = 0;  // SCE, CPE and LFE elements walked
    uint8_t channels = 0;          // twice the channel elements
    uint8_t result = 0;
    GainFixupSink* sink = nullptr;  // where gain records go; null records nothing
    WalkStats* stats = nullptr;    // optional counts of the coding tools met
    // Where the bits an ADTS CRC protects lie in the block; null: not wanted.
    std::vector<BitSpan>* crcSpans = nullptr;
    uint64_t elementEnd = 0;    // of the last channel element's streams (its fill element excluded)
    uint64_t secondStream = 0;  // start of the last pair's second channel stream
};

// Walks the block from the reader's position to its final byte alignment.
uint8_t quelmor_raw_data_block(const stream_config& cfg, raw_block_state& st, bitfile& ld);
uint8_t decode_sce_lfe(const stream_config& cfg, raw_block_state& st, bitfile& ld, uint8_t id);
uint8_t decode_cpe(const stream_config& cfg, raw_block_state& st, bitfile& ld);
uint8_t fill_element(const stream_config& cfg, bitfile& ld, bool sbrAllowed);
