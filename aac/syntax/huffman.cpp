// Two-level lookup tables built once from the codebooks, and the sign and
// escape rules of the spectrum codewords.
#include "aac/syntax/huffman.h"

#include <vector>

#include "aac/syntax/huffman_tables.h"

namespace {

constexpr unsigned kRootBits = 9;

// A table entry is either a codeword (len > 0: its length and index) or, in
// the root table, a link to a second-level table (len 0).
struct Entry {
    uint16_t value;  // codeword index, or first entry of the second-level table
    uint8_t len;     // codeword length; 0 for a link
    uint8_t subBits; // bits indexing the second-level table of a link
};

struct Lookup {
    std::vector<Entry> entries;  // root table first, second-level tables after it

    Lookup(const uint32_t* codes, const uint8_t* bits, int n) {
        entries.assign(1u << kRootBits, Entry{0, 0, 0});
        // Longest codeword below each root prefix decides that prefix's subtable size.
        std::vector<uint8_t> maxLen(1u << kRootBits, 0);
        for (int i = 0; i < n; ++i)
            if (bits[i] > kRootBits) {
                unsigned prefix = codes[i] >> (bits[i] - kRootBits);
                if (bits[i] > maxLen[prefix]) maxLen[prefix] = bits[i];
            }
        for (unsigned p = 0; p < (1u << kRootBits); ++p)
            if (maxLen[p]) {
                unsigned sub = maxLen[p] - kRootBits;
                entries[p] = Entry{(uint16_t)entries.size(), 0, (uint8_t)sub};
                entries.resize(entries.size() + (1u << sub), Entry{0, 0, 0});
            }
        for (int i = 0; i < n; ++i) {
            unsigned len = bits[i];
            if (len <= kRootBits) {
                unsigned first = codes[i] << (kRootBits - len);
                for (unsigned k = 0; k < (1u << (kRootBits - len)); ++k)
                    entries[first + k] = Entry{(uint16_t)i, (uint8_t)len, 0};
            } else {
                unsigned prefix = codes[i] >> (len - kRootBits);
                Entry link = entries[prefix];
                unsigned rest = len - kRootBits;  // codeword bits below the root prefix
                unsigned low = codes[i] & ((1u << rest) - 1);
                unsigned first = low << (link.subBits - rest);
                for (unsigned k = 0; k < (1u << (link.subBits - rest)); ++k)
                    entries[link.value + first + k] = Entry{(uint16_t)i, (uint8_t)len, 0};
            }
        }
    }

    // Index of the codeword at the reader; consumes exactly its bits. The
    // codebooks are complete prefix codes, so every bit string decodes.
    uint16_t decode(bitfile& ld) const {
        uint32_t v = ld.peek(kRootBits);
        Entry e = entries[v];
        if (e.len == 0) {
            uint32_t w = ld.peek(kRootBits + e.subBits) & ((1u << e.subBits) - 1);
            e = entries[e.value + w];
        }
        ld.skip(e.len);
        return e.value;
    }
};

const Lookup& scaleFactorLookup() {
    static const Lookup t(aacSfCodes, aacSfBits, 121);
    return t;
}

const Lookup& spectrumLookup(int cb) {
    static const Lookup t[11] = {
        {aacSpecCodes1, aacSpecBits1, 81},    {aacSpecCodes2, aacSpecBits2, 81},
        {aacSpecCodes3, aacSpecBits3, 81},    {aacSpecCodes4, aacSpecBits4, 81},
        {aacSpecCodes5, aacSpecBits5, 81},    {aacSpecCodes6, aacSpecBits6, 81},
        {aacSpecCodes7, aacSpecBits7, 64},    {aacSpecCodes8, aacSpecBits8, 64},
        {aacSpecCodes9, aacSpecBits9, 169},   {aacSpecCodes10, aacSpecBits10, 169},
        {aacSpecCodes11, aacSpecBits11, 289},
    };
    return t[cb - 1];
}

// Escape sequence after a magnitude of 16: N ones, a zero, then N + 4 bits.
// The largest magnitude the format allows (8191) needs 8 ones; more would make
// the value read exceed 32 bits, so it ends the codeword as undecodable.
bool escape(bitfile& ld, int16_t& value) {
    unsigned n = 0;
    while (ld.read1()) {
        if (++n > 8) return false;
    }
    int16_t mag = (int16_t)((1 << (n + 4)) + ld.read(n + 4));
    value = value < 0 ? (int16_t)-mag : mag;
    return true;
}

void readSigns(bitfile& ld, int16_t* sp, int count) {
    for (int i = 0; i < count; ++i)
        if (sp[i] && ld.read1()) sp[i] = (int16_t)-sp[i];
}

}  // namespace

uint8_t huffman_scale_factor(bitfile& ld) { return (uint8_t)scaleFactorLookup().decode(ld); }

uint8_t huffman_spectral_data(uint8_t cb, bitfile& ld, int16_t* sp) {
    if (cb == 12) {  // reserved: the codeword alone, no signs, no escapes
        int idx = spectrumLookup(11).decode(ld);
        sp[0] = (int16_t)(idx / 17);
        sp[1] = (int16_t)(idx % 17);
        return 0;
    }
    if (cb >= 16) cb = 11;  // virtual codebooks use the codewords of codebook 11
    if (cb < 1 || cb > 11) return kHuffmanError;
    int idx = spectrumLookup(cb).decode(ld);
    switch (cb) {
    case 1:
    case 2:
        sp[0] = (int16_t)(idx / 27 - 1);
        sp[1] = (int16_t)(idx / 9 % 3 - 1);
        sp[2] = (int16_t)(idx / 3 % 3 - 1);
        sp[3] = (int16_t)(idx % 3 - 1);
        return 0;
    case 3:
    case 4:
        sp[0] = (int16_t)(idx / 27);
        sp[1] = (int16_t)(idx / 9 % 3);
        sp[2] = (int16_t)(idx / 3 % 3);
        sp[3] = (int16_t)(idx % 3);
        readSigns(ld, sp, 4);
        return 0;
    case 5:
    case 6:
        sp[0] = (int16_t)(idx / 9 - 4);
        sp[1] = (int16_t)(idx % 9 - 4);
        return 0;
    case 7:
    case 8:
        sp[0] = (int16_t)(idx / 8);
        sp[1] = (int16_t)(idx % 8);
        readSigns(ld, sp, 2);
        return 0;
    case 9:
    case 10:
        sp[0] = (int16_t)(idx / 13);
        sp[1] = (int16_t)(idx % 13);
        readSigns(ld, sp, 2);
        return 0;
    default:  // 11
        sp[0] = (int16_t)(idx / 17);
        sp[1] = (int16_t)(idx % 17);
        readSigns(ld, sp, 2);
        for (int i = 0; i < 2; ++i)
            if ((sp[i] == 16 || sp[i] == -16) && !escape(ld, sp[i])) return kHuffmanError;
        return 0;
    }
}
