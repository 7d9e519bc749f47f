// Huffman decoding of AAC scale factor and spectrum codewords.
#pragma once

#include <cstdint>

#include "aac/syntax/bitreader.h"

// Index 0-120 of the next scale factor codeword (the difference is index - 60).
uint8_t huffman_scale_factor(bitfile& ld);

// Result of an escape sequence with more than 8 leading ones (a magnitude the
// format cannot carry): reported like any other undecodable codeword.
constexpr uint8_t kHuffmanError = 10;

// Consumes one spectrum codeword of codebook cb (1-12, 16-31) with its sign
// bits and escape sequences and stores its 4 (codebooks 1-4) or 2 values.
// Codebook 12 consumes a codebook-11 codeword only. Result 0, or 10.
uint8_t huffman_spectral_data(uint8_t cb, bitfile& ld, int16_t* sp);

// Consumes count codewords of codebook cb exactly as huffman_spectral_data
// does, without producing their values. Result 0, or 10.
uint8_t huffman_spectral_skip(uint8_t cb, bitfile& ld, unsigned count);
