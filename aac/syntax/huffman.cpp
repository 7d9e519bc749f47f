// Two-level lookup tables built once from the codebooks, and the sign and
// escape rules of the spectrum codewords.
#include "aac/syntax/huffman.h"

#include <array>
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

// A spectrum codebook: its lookup table and the values each codeword stands for.
struct SpectrumBook {
    Lookup lookup;
    std::vector<std::array<int8_t, 4>> values;
    // Per codeword: the sign bits that follow it (low 3 bits) and which of its
    // values carry an escape sequence (bit 3: the first, bit 4: the second).
    std::vector<uint8_t> trailer;
    // The lookup table for passing codewords over: a codeword's entry holds
    // its length plus its sign bits, and its escape bits as the value.
    std::vector<Entry> skip;

    SpectrumBook(const uint32_t* codes, const uint8_t* bits, int n, int dim, int lav, bool isSigned)
        : lookup(codes, bits, n), values((size_t)n), trailer((size_t)n, 0) {
        // Values in order, the first one most significant in the index.
        const int mod = isSigned ? 2 * lav + 1 : lav + 1;
        for (int idx = 0; idx < n; ++idx) {
            int rest = idx;
            for (int i = dim - 1; i >= 0; --i) {
                values[(size_t)idx][(size_t)i] = (int8_t)(rest % mod - (isSigned ? lav : 0));
                rest /= mod;
            }
            if (!isSigned)
                for (int i = 0; i < dim; ++i) trailer[(size_t)idx] += values[(size_t)idx][(size_t)i] != 0;
            if (lav == 16)
                for (int i = 0; i < 2; ++i)
                    if (values[(size_t)idx][(size_t)i] == 16) trailer[(size_t)idx] |= (uint8_t)(8 << i);
        }
        skip = lookup.entries;
        for (Entry& e : skip) {
            if (e.len == 0) continue;  // a link keeps its second-level table
            const uint8_t t = trailer[e.value];
            e.len = (uint8_t)(e.len + (t & 7));
            e.value = (uint16_t)(t & 24);
        }
    }
};

struct Books {
    Lookup scaleFactor{aacSfCodes, aacSfBits, 121};
    SpectrumBook spectrum[11] = {
        {aacSpecCodes1, aacSpecBits1, 81, 4, 1, true},    {aacSpecCodes2, aacSpecBits2, 81, 4, 1, true},
        {aacSpecCodes3, aacSpecBits3, 81, 4, 2, false},   {aacSpecCodes4, aacSpecBits4, 81, 4, 2, false},
        {aacSpecCodes5, aacSpecBits5, 81, 2, 4, true},    {aacSpecCodes6, aacSpecBits6, 81, 2, 4, true},
        {aacSpecCodes7, aacSpecBits7, 64, 2, 7, false},   {aacSpecCodes8, aacSpecBits8, 64, 2, 7, false},
        {aacSpecCodes9, aacSpecBits9, 169, 2, 12, false}, {aacSpecCodes10, aacSpecBits10, 169, 2, 12, false},
        {aacSpecCodes11, aacSpecBits11, 289, 2, 16, false},
    };
};

// Built on first use, so that no order of static initialisation can meet empty tables.
const Books& books() {
    static const Books b;
    return b;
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

// An escape sequence passed over; false when its prefix is too long.
bool skipEscape(bitfile& ld) {
    unsigned n = 0;
    while (ld.read1()) {
        if (++n > 8) return false;
    }
    ld.skip(n + 4);
    return true;
}

void readSigns(bitfile& ld, int16_t* sp, int count) {
    for (int i = 0; i < count; ++i)
        if (sp[i] && ld.read1()) sp[i] = (int16_t)-sp[i];
}

}  // namespace

uint8_t huffman_scale_factor(bitfile& ld) { return (uint8_t)books().scaleFactor.decode(ld); }

uint8_t huffman_spectral_data(uint8_t cb, bitfile& ld, int16_t* sp) {
    if (cb == 12) {  // reserved: the codeword alone, no signs, no escapes
        const SpectrumBook& book11 = books().spectrum[10];
        const auto& v = book11.values[book11.lookup.decode(ld)];
        sp[0] = v[0];
        sp[1] = v[1];
        return 0;
    }
    if (cb >= 16) cb = 11;  // virtual codebooks use the codewords of codebook 11
    if (cb < 1 || cb > 11) return kHuffmanError;
    const SpectrumBook& book = books().spectrum[cb - 1];
    const auto& v = book.values[book.lookup.decode(ld)];
    const int dim = cb < 5 ? 4 : 2;
    for (int i = 0; i < dim; ++i) sp[i] = v[(size_t)i];
    // Codebooks 1, 2, 5 and 6 code the signs inside the codeword.
    if (cb == 1 || cb == 2 || cb == 5 || cb == 6) return 0;
    readSigns(ld, sp, dim);
    if (cb == 11)
        for (int i = 0; i < 2; ++i)
            if ((sp[i] == 16 || sp[i] == -16) && !escape(ld, sp[i])) return kHuffmanError;
    return 0;
}

uint8_t huffman_spectral_skip(uint8_t cb, bitfile& ld, unsigned count) {
    if (cb >= 16) cb = 11;
    if (cb == 12) {
        const Lookup& l = books().spectrum[10].lookup;
        for (unsigned i = 0; i < count; ++i) l.decode(ld);
        return 0;
    }
    if (cb < 1 || cb > 11) return kHuffmanError;
    // One peek covers a codeword (at most 16 bits) and its signs; escape
    // sequences are read bit by bit.
    const Entry* skip = books().spectrum[cb - 1].skip.data();
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t w = ld.peek64();
        Entry e = skip[w >> (64 - kRootBits)];
        if (e.len == 0) e = skip[e.value + ((w << kRootBits) >> (64 - e.subBits))];
        ld.skip(e.len);
        if ((e.value & 8) && !skipEscape(ld)) return kHuffmanError;
        if ((e.value & 16) && !skipEscape(ld)) return kHuffmanError;
    }
    return 0;
}
