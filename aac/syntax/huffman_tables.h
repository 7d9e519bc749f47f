// Codewords and lengths of the AAC scale factor and spectrum Huffman codebooks.
#pragma once

#include <cstdint>

// Codeword i has the low aac*Bits[i] bits of aac*Codes[i], most significant first.
extern const uint32_t aacSfCodes[121];
extern const uint8_t aacSfBits[121];
extern const uint32_t aacSpecCodes1[81], aacSpecCodes2[81], aacSpecCodes3[81], aacSpecCodes4[81];
extern const uint32_t aacSpecCodes5[81], aacSpecCodes6[81], aacSpecCodes7[64], aacSpecCodes8[64];
extern const uint32_t aacSpecCodes9[169], aacSpecCodes10[169], aacSpecCodes11[289];
extern const uint8_t aacSpecBits1[81], aacSpecBits2[81], aacSpecBits3[81], aacSpecBits4[81];
extern const uint8_t aacSpecBits5[81], aacSpecBits6[81], aacSpecBits7[64], aacSpecBits8[64];
extern const uint8_t aacSpecBits9[169], aacSpecBits10[169], aacSpecBits11[289];
