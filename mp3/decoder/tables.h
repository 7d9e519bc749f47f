// Constant tables of the Layer III decoder (each defined in its own file).
#pragma once

#include <cstdint>

// One big-value Huffman code table: codes and lengths of every (x, y) pair,
// index x * xlen + y.
struct HuffSource {
    const uint32_t* hcod;
    const uint8_t* hlen;
    int xlen;     // values per coordinate (0 = table not used)
    int linbits;  // escape bits of value 15
};

extern const HuffSource huffSources[32];
// Count1 tables A and B: index v*8 + w*4 + x*2 + y.
extern const uint32_t count1Codes[2][16];
extern const uint8_t count1Lengths[2][16];

// Scale-factor band boundaries of one sampling frequency: 22 long bands
// and 13 short bands (per window), each ending at the last line.
struct bandInfoStruct {
    int16_t longIdx[23];
    int16_t shortIdx[14];
};
extern const bandInfoStruct bandInfo[9];

extern const int pretab[22];
extern const int slenTable[2][16];     // MPEG-1 slen1 / slen2 by scalefac_compress
extern const int nrOfSfb[6][3][4];     // LSF bands per partition: [table][long/short/mixed]

// Synthesis window coefficients D[0]..D[256].
extern const double dewin[257];

// Layer III bitrates (kbit/s) [lsf][index] and the nine sampling frequencies.
extern const int tabsel_123[2][16];
extern const long freqs[9];
