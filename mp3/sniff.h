// A cheap look at the start of a file: does it hold an MPEG audio Layer III
// stream? For a walk over a folder that takes audio files by their content.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes to read from the start of a file for layer3Start: enough for an
// ID3v2 header and the search window after a tag.
constexpr size_t LAYER3_SNIFF_BYTES = 65536;

// The length of the ID3v2 tag (header included) that `head` starts with, 0
// when it starts with none. The size bytes are read as the reader reads them.
uint64_t id3v2Length(const unsigned char* head, size_t n);

// True when the first `n` bytes of a stream (after any ID3v2 tag) hold a
// Layer III frame header followed by a second header of the same stream
// where the first frame ends, or (free format: bitrate index 0) within
// 4096 bytes. Layer I and II streams are not taken.
bool holdsLayer3Frames(const unsigned char* p, size_t n);
