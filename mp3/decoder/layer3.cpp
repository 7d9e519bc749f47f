// Layer III core: side information, scale factors, Huffman decoding and
// requantisation, stereo processing, alias reduction and the hybrid
// filter bank.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "mp3/decoder/internal.h"
#include "mp3/decoder/tables.h"

namespace {

// Multi-level lookup over a Huffman code: 6 bits per level. Entry >= 0 is a
// leaf (value << 8 | bits used at this level); < 0 the negated start of the
// next level's table.
struct HuffDecoder {
    // Flat array of 64-entry tables, one per trie node at which a level begins; the root's table
    // starts at index 0, which is where decoding starts.
    std::vector<int32_t> t;
    int valid = 0;
};

// Binary code tree in three parallel arrays indexed by node number. In child0 and child1, -1 means
// no child; in value, -1 means an inner node, so symbol values must be zero or more.
struct Trie {
    std::vector<int> child0, child1, value;
    // Returns the new node's index rather than a pointer, since indices stay valid when the
    // vectors grow.
    int add() {
        child0.push_back(-1);
        child1.push_back(-1);
        value.push_back(-1);
        return static_cast<int>(value.size()) - 1;
    }
};

// flatten() and huffDecodeWord() must agree on this width: it sets the table size (64 entries) and
// how far each lookup advances.
constexpr int LEVEL_BITS = 6;

// Appends the table for the subtree at node and returns its start, calling itself for codes longer
// than this level. A code shorter than 6 bits fills every slot that begins with it: the 2-bit code
// 01 with value 5 fills slots 16 to 31 with (5 << 8) | 2 = 1282.
int flatten(const Trie& trie, int node, std::vector<int32_t>& out) {
    const int size = 1 << LEVEL_BITS;
    const int start = static_cast<int>(out.size());
    // The block is reserved before any recursion, so nested tables land behind it. A nested start
    // is therefore at least 64, and its negation cannot be mistaken for a leaf entry.
    out.resize(out.size() + size, 0);
    for (int p = 0; p < size; ++p) {
        int n = node;
        int32_t entry = 0;
        for (int d = 0; d < LEVEL_BITS; ++d) {
            // The slot number is walked from its top bit down, the order in which the bits stand
            // in the stream.
            int bit = (p >> (LEVEL_BITS - 1 - d)) & 1;
            n = bit ? trie.child1[n] : trie.child0[n];
            if (n < 0) {  // not a codeword of a complete code: take it as value 0
                // Counting the bits walked so far keeps the bit count above zero, so a decoding
                // loop still moves forward on such input.
                entry = d + 1;
                break;
            }
            if (trie.value[n] >= 0) {
                entry = (trie.value[n] << 8) | (d + 1);
                break;
            }
            // Six bits taken without reaching a leaf: the rest of the code is resolved in a table
            // of its own.
            if (d == LEVEL_BITS - 1) {
                int sub = flatten(trie, n, out);
                entry = -sub;
            }
        }
        // Written through the index after the recursion, because a nested flatten() may have
        // reallocated the vector.
        out[start + p] = entry;
    }
    return start;
}

// Inserts each code into a trie, then flattens it. Codes are right-aligned in their words, so bit
// lens[i] - 1 is the first one in the stream: the code 5 with length 3 goes in as 1, 0, 1.
void buildDecoder(HuffDecoder& h, const uint32_t* codes, const uint8_t* lens, int count, const int* values) {
    Trie trie;
    int root = trie.add();
    for (int i = 0; i < count; ++i) {
        int n = root;
        for (int b = lens[i] - 1; b >= 0; --b) {
            int bit = (codes[i] >> b) & 1;
            int next = bit ? trie.child1[n] : trie.child0[n];
            if (next < 0) {
                next = trie.add();
                if (bit)
                    trie.child1[n] = next;
                else
                    trie.child0[n] = next;
            }
            n = next;
        }
        trie.value[n] = values[i];
    }
    // The table must start out empty: huffDecodeWord() expects the root's block at index 0.
    h.t.clear();
    flatten(trie, root, h.t);
    h.valid = 1;
}

// A private cursor for the Huffman loops: the shared reader's bits, without
// writing its state back after every code. Bytes past the frame buffer read
// as zeros, and a position past its end is reported at the end, so the
// bits, positions and final state are those of reading bit by bit.
struct LocalBits {
    const unsigned char* base;
    long pos;  // bits from base; may pass the end of the buffer

    // Size of the buffer in bits, the highest value position() reports.
    static constexpr long END = FRAMEBUF * 8L;
    // The next 57 bits or more, MSB first, in the top of the word.
    uint64_t peek() const {
        // Splits the position into a byte offset and 0 to 7 leftover bits. At pos 13 the load
        // starts at byte 1 and the final shift drops 5 bits, leaving 59 usable ones.
        const long off = pos >> 3;
        uint64_t v;
        // The direct load needs all eight bytes inside the buffer; near either edge the loop below
        // substitutes zeros byte by byte.
        if (off >= 0 && off + 8 <= FRAMEBUF) {
            const unsigned char* p = base + off;
            v = (uint64_t(p[0]) << 56) | (uint64_t(p[1]) << 48) | (uint64_t(p[2]) << 40) | (uint64_t(p[3]) << 32) |
                (uint64_t(p[4]) << 24) | (uint64_t(p[5]) << 16) | (uint64_t(p[6]) << 8) | uint64_t(p[7]);
        } else {
            v = 0;
            for (int i = 0; i < 8; ++i) {
                const long o = off + i;
                v = (v << 8) | ((o >= 0 && o < FRAMEBUF) ? base[o] : 0u);
            }
        }
        return v << (pos & 7);
    }
    long position() const { return pos < END ? pos : END; }
    void store(MP3BitReader& br) const { setBitPosition(br, pos); }
};

// huffDecode over a peeked word w, of which used bits are already taken.
inline int huffDecodeWord(const HuffDecoder& h, uint64_t w, int& used) {
    // Starts at the root table and follows negative entries down. The longest pair code, 19 bits,
    // takes four lookups, so the 24 bits examined fit well within a peeked word.
    const int32_t* t = h.t.data();
    int idx = 0;
    int levelUsed = used;
    for (;;) {
        // Shifting left discards the bits already consumed, and the right shift then leaves the
        // next six as the slot number.
        int32_t e = t[idx + static_cast<int>((w << levelUsed) >> (64 - LEVEL_BITS))];
        if (e >= 0) {
            // A leaf counts only the bits of its own level, while the levels before it are already
            // in levelUsed. A 9-bit code gives 6 from the first table plus 3 from the second.
            used = levelUsed + (e & 0xff);
            return e >> 8;
        }
        levelUsed += LEVEL_BITS;
        idx = -e;
    }
}

struct Layer3Tables {
    // Gain factors in quarter-octave steps, falling as the index rises. Go through gainAt(), which
    // keeps the index within 0 to 377.
    double gainpow2[378];
    // Powers i^(4/3) for magnitudes up to 8206, which is 15 plus the largest 13-bit escape, 8191.
    double ispow[8207];
    // Slots whose source has xlen 0 stay empty and must not be decoded with;
    // III_dequantize_sample() skips those regions.
    HuffDecoder ht[32];
    HuffDecoder htc[2];
    double aa_cs[8], aa_ca[8];
    // Inverse MDCT coefficients of the outputs that the transform's symmetry
    // leaves distinct (36 points: 0-8 and 18-26; 12 points: 0-2 and 6-8),
    // stored by input line: imdct36[k][j] weighs line k in output j. And the
    // windows of block types 0, 1, 3 and the short window.
    double imdct36[18][18];
    double imdct12[6][6];
    double win36[4][36];
    double win12[12];
    // The first table of each pair scales the left channel, the second the right.
    double tan1[2][16], tan2[2][16];     // MPEG-1 intensity ratios, [ms]
    double pow1[2][2][32], pow2[2][2][32];  // LSF intensity ratios, [ms][scale]
    // Scale-factor lengths packed by packSlen(), looked up by scalefac_compress; i_slen2 serves
    // the right channel of intensity frames and is indexed without the lowest bit.
    int n_slen2[512];
    int i_slen2[256];

    Layer3Tables();
};

// Built on first use, once, whichever thread comes first; read-only after.
const Layer3Tables& layer3Tables() {
    static const Layer3Tables tables;
    return tables;
}

// Clamping is needed because the terms add up: a global gain of 0 with all offsets, a subblock
// gain of 7 and a scale factor of 15 at the coarse scale gives 256 + 6 + 56 + 60 = 378, one past
// the end.
inline double gainAt(const Layer3Tables& T, int idx) {
    if (idx < 0) idx = 0;
    if (idx > 377) idx = 377;
    return T.gainpow2[idx];
}

// Four 3-bit lengths from bit 0 up, the row of nrOfSfb in bits 12 to 14 and preflag in bit 15.
// III_get_scale_factors_2() unpacks the same layout, so both must change together.
int packSlen(int s1, int s2, int s3, int s4, int sel, int preflag) {
    return s1 | (s2 << 3) | (s3 << 6) | (s4 << 9) | (sel << 12) | (preflag << 15);
}

void buildHuffman(Layer3Tables& T) {
    int values[256];
    for (int t = 0; t < 32; ++t) {
        const HuffSource& s = huffSources[t];
        if (!s.xlen) continue;
        int n = s.xlen * s.xlen;
        // Codes are listed row by row, x first. With xlen 16, entry 35 is x = 2, y = 3 and is
        // stored as 0x23, which the decoder splits again with a shift and a mask.
        for (int i = 0; i < n; ++i) values[i] = ((i / s.xlen) << 4) | (i % s.xlen);
        buildDecoder(T.ht[t], s.hcod, s.hlen, n, values);
    }
    int quads[16];
    // A count1 symbol is its own value: its four bits, highest first, tell which of the four lines
    // are nonzero.
    for (int i = 0; i < 16; ++i) quads[i] = i;
    for (int t = 0; t < 2; ++t) buildDecoder(T.htc[t], count1Codes[t], count1Lengths[t], 16, quads);
}

Layer3Tables::Layer3Tables() {
    Layer3Tables& T = *this;
    buildHuffman(T);
    // Index 46 is a factor of 1, four steps up halve it and four steps down double it.
    for (int i = 0; i < 378; ++i) T.gainpow2[i] = std::pow(2.0, -0.25 * (i - 46));
    for (int i = 0; i < 8207; ++i) T.ispow[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);

    static const double Ci[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        // Dividing by the root makes cs² + ca² = 1, so each butterfly in antialias() is a rotation
        // and keeps the energy of the pair.
        double sq = std::sqrt(1.0 + Ci[i] * Ci[i]);
        T.aa_cs[i] = 1.0 / sq;
        T.aa_ca[i] = Ci[i] / sq;
    }

    // Windows of ISO/IEC 11172-3 2.4.3.4.10.3 for block types 0, 1 and 3.
    const double pi = 3.14159265358979323846;
    double win[4][36];
    for (int i = 0; i < 36; ++i) win[0][i] = std::sin(pi / 36 * (i + 0.5));
    // Long to short transition: a long rising half, a flat stretch over 18 to 23, a short falling
    // slope over 24 to 29, then zeros.
    for (int i = 0; i < 36; ++i) {
        if (i < 18)
            win[1][i] = std::sin(pi / 36 * (i + 0.5));
        else if (i < 24)
            win[1][i] = 1.0;
        else if (i < 30)
            win[1][i] = std::sin(pi / 12 * (i - 18 + 0.5));
        else
            win[1][i] = 0.0;
    }
    // Short to long transition, the mirror image of type 1.
    for (int i = 0; i < 36; ++i) {
        if (i < 6)
            win[3][i] = 0.0;
        else if (i < 12)
            win[3][i] = std::sin(pi / 12 * (i - 6 + 0.5));
        else if (i < 18)
            win[3][i] = 1.0;
        else
            win[3][i] = std::sin(pi / 36 * (i + 0.5));
    }
    // Type 2 does not use this row: hybrid() windows short blocks with win12. Zeros keep the copy
    // below from reading unset values.
    for (int i = 0; i < 36; ++i) win[2][i] = 0.0;
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 36; ++i) T.win36[b][i] = win[b][i];
    for (int j = 0; j < 18; ++j) {
        // Columns 9 to 17 stand for samples 18 to 26; hybrid() fills in the other samples by
        // mirroring.
        int i = j < 9 ? j : j + 9;
        for (int k = 0; k < 18; ++k) T.imdct36[k][j] = std::cos(pi / 72 * (2 * i + 1 + 18) * (2 * k + 1));
    }
    for (int i = 0; i < 12; ++i) T.win12[i] = std::sin(pi / 12 * (i + 0.5));
    for (int j = 0; j < 6; ++j) {
        int i = j < 3 ? j : j + 3;
        for (int k = 0; k < 6; ++k) T.imdct12[k][j] = std::cos(pi / 24 * (2 * i + 1 + 6) * (2 * k + 1));
    }

    // The [1] rows carry an extra √2. In middle/side frames the gain index already includes a
    // factor of 1/√2 meant for the sum and difference, and intensity bands have to get it back.
    const double sqrt2 = std::sqrt(2.0);
    for (int i = 0; i < 16; ++i) {
        double r1, r2;
        // At position 6 the tangent has its pole, so the limits 1 and 0 are set directly:
        // everything goes to the left. Position 3, with tangent 1, gives both channels one half.
        if (i == 6) {
            r1 = 1.0;
            r2 = 0.0;
        } else {
            double t = std::tan(i * pi / 12);
            r1 = t / (1.0 + t);
            r2 = 1.0 / (1.0 + t);
        }
        T.tan1[0][i] = r1;
        T.tan2[0][i] = r2;
        T.tan1[1][i] = r1 * sqrt2;
        T.tan2[1][i] = r2 * sqrt2;
    }
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 2; ++j) {
            // Odd positions attenuate the left channel, even ones the right, and position 0 leaves
            // both at 1. With j = 1 the base is 2^-0.5, so position 3 gives the left channel base²
            // = 0.5.
            double base = std::pow(2.0, -0.25 * (j + 1));
            double p1 = 1.0, p2 = 1.0;
            if (i > 0) {
                if (i & 1)
                    p1 = std::pow(base, (i + 1) / 2);
                else
                    p2 = std::pow(base, i / 2);
            }
            T.pow1[0][j][i] = p1;
            T.pow2[0][j][i] = p2;
            T.pow1[1][j][i] = p1 * sqrt2;
            T.pow2[1][j][i] = p2 * sqrt2;
        }
    }

    // LSF scale-factor lengths (ISO/IEC 13818-3, 2.4.3.2).
    for (int sfc = 0; sfc < 512; ++sfc) {
        // For 200 the upper part is 12, giving lengths 2 and 2, and the low four bits are 8,
        // giving 2 and 0.
        if (sfc < 400)
            T.n_slen2[sfc] = packSlen((sfc >> 4) / 5, (sfc >> 4) % 5, (sfc & 15) >> 2, sfc & 3, 0, 0);
        else if (sfc < 500) {
            int x = sfc - 400;
            T.n_slen2[sfc] = packSlen((x >> 2) / 5, (x >> 2) % 5, x & 3, 0, 1, 0);
        } else {
            // Only this range switches preflag on. For 505, x is 5 and the lengths are 1 and 2.
            int x = sfc - 500;
            T.n_slen2[sfc] = packSlen(x / 3, x % 3, 0, 0, 2, 1);
        }
    }
    for (int isfc = 0; isfc < 256; ++isfc) {
        // Rows 3 to 5 of nrOfSfb belong to intensity-coded right channels. For 100 the lengths are
        // 2, 4 and 4.
        if (isfc < 180)
            T.i_slen2[isfc] = packSlen(isfc / 36, (isfc % 36) / 6, isfc % 6, 0, 3, 0);
        else if (isfc < 244) {
            int x = isfc - 180;
            T.i_slen2[isfc] = packSlen((x & 63) >> 4, (x & 15) >> 2, x & 3, 0, 4, 0);
        } else {
            int x = isfc - 244;
            T.i_slen2[isfc] = packSlen(x / 3, x % 3, 0, 0, 5, 0);
        }
    }
}

}  // namespace

// Reads the side information in stream order into mp->sideinfo, which do_layer3() relies on.
// Returns how many main-data bits go beyond the main_data_begin bytes taken from earlier data:
// 3000 bits with 100 bytes back gives 2200. The result may be negative, but no lower than -8 * 511
// = -4088, so it stays distinct from the error value -32767.
int do_layer3_sideinfo(PMPSTR mp, MP3DecoderOutput& out) {
    frame* fr = &mp->fr;
    MP3BitReader& br = mp->bits;
    III_sideinfo& sideinfo = mp->sideinfo;
    const int stereo = fr->stereo;
    const int ms_stereo = (fr->mode == 1) && (fr->mode_ext & 2);
    const int sfreq = fr->sampling_frequency;
    // Four gain steps, that is half the amplitude, when single is 3 and the stream has two
    // channels.
    const int powdiff = (fr->single == 3 && stereo == 2) ? 4 : 0;
    const bandInfoStruct& bi = bandInfo[sfreq];
    const int granules = fr->lsf ? 1 : 2;

    if (!fr->lsf) {
        sideinfo.main_data_begin = static_cast<int>(getbits(br, 9));
        sideinfo.private_bits = static_cast<int>(getbits(br, stereo == 1 ? 5 : 3));
        for (int ch = 0; ch < stereo; ++ch) {
            // -1 marks a first granule, which has nothing to reuse and reads all its scale
            // factors; the second granule gets a 4-bit mask.
            sideinfo.ch[ch].gr[0].scfsi = -1;
            sideinfo.ch[ch].gr[1].scfsi = static_cast<int>(getbits(br, 4));
        }
    } else {
        sideinfo.main_data_begin = static_cast<int>(getbits(br, 8));
        sideinfo.private_bits = static_cast<int>(getbits(br, stereo == 1 ? 1 : 2));
    }

    long total = 0;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < stereo; ++ch) {
            gr_info_s* g = &sideinfo.ch[ch].gr[gr];
            g->part2_3_length = static_cast<int>(getbits(br, 12));
            total += g->part2_3_length;
            g->big_values = static_cast<int>(getbits(br, 9));
            // Values are counted in pairs, so 288 already covers all 576 lines.
            if (g->big_values > 288) return -32767;
            int gg = static_cast<int>(getbits(br, 8));
            g->global_gain = gg;
            // The range is that of the fields a change moves: a granule
            // without scale factors and spectral data is not heard.
            if (g->part2_3_length > 0) {
                if (out.maxGain && *out.maxGain < gg) *out.maxGain = static_cast<unsigned char>(gg);
                if (out.minGain && gg < *out.minGain) *out.minGain = static_cast<unsigned char>(gg);
            }
            // A higher gain means a lower index: 210 gives 46, a factor of 1. The 2 added for
            // middle/side is the 1/√2 of the sum and difference, which lets do_layer3() use plain
            // additions.
            g->gainIndex = 256 - gg + powdiff + (ms_stereo ? 2 : 0);
            g->scalefac_compress = static_cast<int>(getbits(br, fr->lsf ? 9 : 4));
            if (get1bit(br)) {
                g->block_type = static_cast<int>(getbits(br, 2));
                g->mixed_block_flag = static_cast<int>(get1bit(br));
                g->table_select[0] = static_cast<int>(getbits(br, 5));
                g->table_select[1] = static_cast<int>(getbits(br, 5));
                // No third table is sent in this form, and region 2 is empty because region2start
                // is 576.
                g->table_select[2] = 0;
                for (int i = 0; i < 3; ++i) {
                    g->subblock_gain[i] = static_cast<int>(getbits(br, 3));
                    // Eight steps per unit, so each unit of subblock gain divides that window's
                    // amplitude by 4.
                    g->fullGainIndex[i] = g->gainIndex + 8 * g->subblock_gain[i];
                }
                // Window switching with the normal block type is not allowed by the format; the
                // frame is given up with side information only partly filled in.
                if (g->block_type == 0) return -32767;
                // Region 0 ends after the third short band (3 windows) or the
                // eighth long band: 36 lines at every rate except 54 lines for
                // LSF long windows and the wider bands of 8 kHz.
                if (g->block_type == 2)
                    g->region1start = 3 * bi.shortIdx[3];
                else
                    g->region1start = fr->lsf ? bi.longIdx[8] : 36;
                g->region2start = 576;
            } else {
                for (int i = 0; i < 3; ++i) g->table_select[i] = static_cast<int>(getbits(br, 5));
                int r0 = static_cast<int>(getbits(br, 4));
                int r1 = static_cast<int>(getbits(br, 3));
                // The fields hold the number of bands minus one: r0 = 7 and r1 = 7 start region 1
                // at band 8 and region 2 at band 16. Their sum can reach 24, so it is held at 22,
                // the end of the last band.
                g->region1start = bi.longIdx[std::min(r0 + 1, 22)];
                g->region2start = bi.longIdx[std::min(r0 + r1 + 2, 22)];
                g->block_type = 0;
                g->mixed_block_flag = 0;
                for (int i = 0; i < 3; ++i) {
                    g->subblock_gain[i] = 0;
                    g->fullGainIndex[i] = g->gainIndex;
                }
            }
            // LSF frames do not send this bit; III_get_scale_factors_2() sets preflag from
            // scalefac_compress.
            if (!fr->lsf) g->preflag = static_cast<int>(get1bit(br));
            g->scalefac_scale = static_cast<int>(get1bit(br));
            g->count1table_select = static_cast<int>(get1bit(br));
        }
    }
    return static_cast<int>(total - 8L * sideinfo.main_data_begin);
}

// Reads MPEG-1 scale factors and returns the bits they took, which III_dequantize_sample()
// subtracts from part2_3_length. An error in this count would shift the end of the Huffman data.
int III_get_scale_factors_1(MP3BitReader& br, ScaleFactors* scf, gr_info_s* g) {
    const int slen1 = slenTable[0][g->scalefac_compress & 15];
    const int slen2 = slenTable[1][g->scalefac_compress & 15];
    int numbits = 0;
    if (g->block_type == 2) {
        int sfb = 0;
        // A mixed block has 8 long bands for its lowest lines and continues with short band 3, so
        // the first length covers 8 + 9 = 17 factors rather than 18.
        if (g->mixed_block_flag) {
            for (; sfb < 8; ++sfb) scf->l[sfb] = static_cast<int>(getbits(br, slen1));
            numbits += 8 * slen1;
            sfb = 3;
            for (; sfb < 6; ++sfb)
                for (int w = 0; w < 3; ++w) scf->s[sfb][w] = static_cast<int>(getbits(br, slen1));
            numbits += 9 * slen1;
        } else {
            for (; sfb < 6; ++sfb)
                for (int w = 0; w < 3; ++w) scf->s[sfb][w] = static_cast<int>(getbits(br, slen1));
            numbits += 18 * slen1;
        }
        for (sfb = 6; sfb < 12; ++sfb)
            for (int w = 0; w < 3; ++w) scf->s[sfb][w] = static_cast<int>(getbits(br, slen2));
        numbits += 18 * slen2;
        // The top short band has no transmitted factor; it must be cleared because the structure
        // is kept from one granule to the next.
        for (int w = 0; w < 3; ++w) scf->s[12][w] = 0;
    } else {
        static const int groupStart[5] = {0, 6, 11, 16, 21};
        for (int grp = 0; grp < 4; ++grp) {
            // A set bit means this group keeps the first granule's factors, which are still in
            // scf; nothing is read or counted for it. The highest bit belongs to group 0, so a
            // mask of 4 keeps bands 6 to 10.
            if (g->scfsi >= 0 && (g->scfsi & (8 >> grp))) continue;
            int len = grp < 2 ? slen1 : slen2;
            for (int sfb = groupStart[grp]; sfb < groupStart[grp + 1]; ++sfb)
                scf->l[sfb] = static_cast<int>(getbits(br, len));
            numbits += len * (groupStart[grp + 1] - groupStart[grp]);
        }
        scf->l[21] = 0;
    }
    return numbits;
}

// LSF counterpart: the lengths and the split into four partitions come from one packed table
// entry. Besides the factors it records each band's illegal intensity position and sets
// g->preflag, so it has to run before III_dequantize_sample(). Returns the bits read.
int III_get_scale_factors_2(MP3BitReader& br, ScaleFactors* scf, gr_info_s* g, int i_stereo) {
    const Layer3Tables& T = layer3Tables();
    // With intensity stereo the lowest bit is not part of the lengths: it selects the ratio table
    // in intensityStereo().
    int packed = i_stereo ? T.i_slen2[(g->scalefac_compress >> 1) & 255] : T.n_slen2[g->scalefac_compress & 511];
    int slen[4] = {packed & 7, (packed >> 3) & 7, (packed >> 6) & 7, (packed >> 9) & 7};
    int sel = (packed >> 12) & 7;
    g->preflag = (packed >> 15) & 1;
    // Column of nrOfSfb: 0 for long blocks, 1 for short and 2 for mixed.
    int kind = g->block_type == 2 ? (g->mixed_block_flag ? 2 : 1) : 0;
    const int* nr = nrOfSfb[sel][kind];
    int n = 0;
    int numbits = 0;
    for (int p = 0; p < 4; ++p) {
        for (int k = 0; k < nr[p]; ++k, ++n) {
            int v = slen[p] ? static_cast<int>(getbits(br, slen[p])) : 0;
            // All bits set is the illegal position, 7 for a length of 3. For length 0 it is 0, the
            // value stored, so such a band is not intensity coded.
            int maxPos = (1 << slen[p]) - 1;
            if (kind == 0) {
                scf->l[n] = v;
                scf->isMaxL[n] = maxPos;
            } else if (kind == 2 && n < 6) {
                scf->l[n] = v;
                scf->isMaxL[n] = maxPos;
            } else {
                // In a mixed block the first six factors are long bands and the short ones start
                // at band 3: n = 6 becomes m = 9, band 3, window 0.
                int m = kind == 2 ? n - 6 + 9 : n;
                scf->s[m / 3][m % 3] = v;
                scf->isMaxS[m / 3] = maxPos;
            }
        }
        numbits += slen[p] * nr[p];
    }
    if (kind == 0) {
        // Bands without a transmitted factor get 0, replacing values from earlier granules.
        for (; n < 22; ++n) {
            scf->l[n] = 0;
            scf->isMaxL[n] = scf->isMaxL[20];
        }
    } else {
        for (int w = 0; w < 3; ++w) scf->s[12][w] = 0;
        scf->isMaxS[12] = scf->isMaxS[11];
    }
    return numbits;
}

// Decodes one granule of one channel into xr, starting right after its scale factors. It also
// leaves the bounds the later stages use: maxband and maxbandl for intensity stereo, lastLine for
// middle/side, maxb for the filter bank. Returns -1, before any requantisation, when the codes run
// past the granule's end.
int III_dequantize_sample(MP3BitReader& br, double xr[32][18], const ScaleFactors* scf, gr_info_s* g, int sfreq,
                          int part2bits) {
    const Layer3Tables& T = layer3Tables();
    int is[576 + 4];
    std::memset(is, 0, sizeof(is));
    double* out = &xr[0][0];
    std::memset(out, 0, 576 * sizeof(double));
    // part2_3_length covers scale factors and Huffman data together, so the part already read is
    // taken off.
    const long end = bitPosition(br) + (g->part2_3_length - part2bits);

    // Big values in up to three regions. One peek serves a whole pair: the
    // longest code (19 bits), two escapes (13 bits each) and two signs.
    LocalBits lb{br.base, bitPosition(br)};
    const int bv = std::min(2 * g->big_values, 576);
    // The edges are forced into ascending order and cut at the last big value. Starts of 36 and
    // 576 with 200 lines give 0, 36, 200, 200, which leaves region 2 empty.
    const int bounds[4] = {0, std::min(g->region1start, bv), std::min(std::max(g->region2start, g->region1start), bv),
                           bv};
    for (int r = 0; r < 3; ++r) {
        const int t = g->table_select[r];
        const HuffSource& src = huffSources[t];
        if (!src.xlen) continue;  // zero values, no bits
        const HuffDecoder& h = T.ht[t];
        const int linbits = src.linbits;
        for (int i = std::max(bounds[r], 0); i < bounds[r + 1]; i += 2) {
            const uint64_t w = lb.peek();
            int used = 0;
            int v = huffDecodeWord(h, w, used);
            int x = v >> 4, y = v & 15;
            // 15 is an escape only in tables with linbits; elsewhere it is an ordinary value. The
            // test also keeps the shift below 64. With 4 extra bits holding 6, the value becomes
            // 21.
            if (linbits && x == 15) {
                x += static_cast<int>((w << used) >> (64 - linbits));
                used += linbits;
            }
            // A sign bit follows nonzero values only, and the stream order is x escape, x sign, y
            // escape, y sign.
            if (x) {
                if ((w << used) >> 63) x = -x;
                ++used;
            }
            if (linbits && y == 15) {
                y += static_cast<int>((w << used) >> (64 - linbits));
                used += linbits;
            }
            if (y) {
                if ((w << used) >> 63) y = -y;
                ++used;
            }
            lb.pos += used;
            is[i] = x;
            is[i + 1] = y;
        }
    }
    // Checked once after all pairs, since peek() gives zeros past the buffer and cannot read
    // outside it.
    if (lb.position() > end) {
        lb.store(br);
        return -1;
    }

    // Count1 quadruples; running past the end spoils the granule.
    const HuffDecoder& hc = T.htc[g->count1table_select & 1];
    int decoded = bv;  // lines from here on are zero
    // Ends when the granule's bits are used up or fewer than four lines are left.
    for (int i = bv; i + 4 <= 576 && lb.position() < end;) {
        const uint64_t w = lb.peek();
        int used = 0;
        int v = huffDecodeWord(hc, w, used);
        int q[4];
        for (int k = 0; k < 4; ++k) {
            q[k] = (v >> (3 - k)) & 1;
            if (q[k]) {
                if ((w << used) >> 63) q[k] = -q[k];
                ++used;
            }
        }
        lb.pos += used;
        if (lb.position() > end) {
            lb.store(br);
            return -1;
        }
        // Stored only after the check above, so a quadruple that crosses the end does not reach
        // the spectrum.
        for (int k = 0; k < 4; ++k) is[i + k] = q[k];
        i += 4;
        decoded = i;
    }
    // Skips bits left over after the last code, so the next channel or granule starts at its own
    // first bit.
    setBitPosition(br, end);

    // Requantisation.
    const bandInfoStruct& bi = bandInfo[sfreq];
    // Scale factors count in steps of 2^-0.5 by default and of 1/2 when scalefac_scale is set.
    const int shift = 1 + g->scalefac_scale;
    int last = 0;
    g->maxbandl = 0;
    g->maxband[0] = g->maxband[1] = g->maxband[2] = 0;
    // A negative value's line is the negated product, exactly what the
    // product of the negated power gives; a zero line stays +0.0.
    auto requant = [&](int v, double gain) {
        // The cap matches the last entry of ispow.
        const int a = std::min(v < 0 ? -v : v, 8206);
        const uint64_t sign = static_cast<uint64_t>(v < 0) << 63;
        return std::bit_cast<double>(std::bit_cast<uint64_t>(T.ispow[a] * gain) ^ sign);
    };

    int longBands = 22;
    int firstShort = 13;
    if (g->block_type == 2) {
        if (g->mixed_block_flag) {
            longBands = 0;
            while (longBands < 22 && bi.longIdx[longBands + 1] <= 36) ++longBands;
            firstShort = 0;
            while (firstShort < 13 && 3 * bi.shortIdx[firstShort] < 36) ++firstShort;
        } else {
            longBands = 0;
            firstShort = 0;
        }
    }
    // Long bands, up to the last decoded line; every line is stored, zero or not.
    const int longEnd = std::min<int>(bi.longIdx[longBands], decoded);
    for (int sfb = 0; sfb < longBands && bi.longIdx[sfb] < longEnd; ++sfb) {
        // pretab adds a fixed boost per band to the transmitted factor when preflag is set.
        int sf = scf->l[sfb] + (g->preflag ? pretab[sfb] : 0);
        double gain = gainAt(T, g->gainIndex + (sf << shift));
        const int hi = std::min<int>(bi.longIdx[sfb + 1], longEnd);
        for (int i = bi.longIdx[sfb]; i < hi; ++i) out[i] = requant(is[i], gain);
    }
    // Trailing zeros are trimmed so that the bounds follow the last nonzero line, not merely the
    // last decoded one.
    last = longEnd;
    while (last > 0 && is[last - 1] == 0) --last;
    if (last) {
        int b = 0;
        while (bi.longIdx[b + 1] < last) ++b;
        // One past the band holding the last nonzero line, hence the first band that may be
        // intensity coded when this is the right channel.
        g->maxbandl = b + 1;
    }
    for (int sfb = firstShort; sfb < 13; ++sfb) {
        const int width = bi.shortIdx[sfb + 1] - bi.shortIdx[sfb];
        const int base = 3 * bi.shortIdx[sfb];
        if (base >= decoded) break;  // all zero from here on
        for (int w = 0; w < 3; ++w) {
            double gain = gainAt(T, g->fullGainIndex[w] + (scf->s[sfb][w] << shift));
            for (int k = 0; k < width; ++k) {
                int v = is[base + w * width + k];
                if (v) {
                    int pos = base + 3 * k + w;
                    out[pos] = requant(v, gain);
                    last = std::max(last, pos + 1);
                    // Kept per window, because intensity stereo starts separately in each of the
                    // three.
                    g->maxband[w] = sfb + 1;
                }
            }
        }
    }
    g->lastLine = last;
    // Subbands to process: those up to the last line plus one more, since alias reduction carries
    // energy across the next boundary. With last = 37 the top line is in subband 2, and maxb is 4.
    g->maxb = last ? std::min(32, (last - 1) / 18 + 2) : 0;
    return 0;
}

namespace {

// Intensity stereo of ISO/IEC 11172-3 2.4.3.4.9.3 and, for LSF frames, of
// ISO/IEC 13818-3: bands above the right channel's highest nonzero band take
// the left channel's lines scaled by the ratios of their intensity position.
// The illegal position is 7 in MPEG-1 and 2^slen - 1 of the band in LSF
// frames; such a band keeps its (middle/side or plain) stereo values. The top
// band has no position of its own: it takes the band below's when that band
// is intensity coded too, else position 0 (LSF) or the illegal one (MPEG-1).
void intensityStereo(double* xr0, double* xr1, const ScaleFactors& sf, const gr_info_s& g, int sfreq, int lsf,
                     int ms) {
    // g and sf belong to the right channel: its highest nonzero band decides where intensity
    // coding starts, and its scale factors serve as positions.
    const Layer3Tables& T = layer3Tables();
    const bandInfoStruct& bi = bandInfo[sfreq];
    const double* t1;
    const double* t2;
    if (lsf) {
        int j = g.scalefac_compress & 1;
        t1 = T.pow1[ms][j];
        t2 = T.pow2[ms][j];
    } else {
        t1 = T.tan1[ms];
        t2 = T.tan2[ms];
    }
    // Keeps a position inside the 16 or 32 entries of the ratio tables.
    const int posMask = lsf ? 31 : 15;
    // Position of a band, or -1 when the band is not intensity coded.
    auto position = [&](int pos, int maxPos) { return (lsf ? pos == maxPos : pos == 7) ? -1 : (pos & posMask); };
    auto apply = [&](int i, int pos) {
        // The left line is saved first, as both outputs are made from it; whatever the right
        // channel held is replaced.
        double v = xr0[i];
        xr0[i] = v * t1[pos];
        xr1[i] = v * t2[pos];
    };
    auto longBands = [&](int from, int to) {
        for (int sfb = from; sfb < to; ++sfb) {
            int pos;
            // from is the right channel's first empty band. If it is 20 or lower, band 20 is
            // intensity coded territory and band 21 borrows its position.
            if (sfb < 21)
                pos = position(sf.l[sfb], sf.isMaxL[sfb]);
            else if (from <= 20)
                pos = position(sf.l[20], sf.isMaxL[20]);
            else
                pos = lsf ? 0 : -1;
            if (pos < 0) continue;
            for (int i = bi.longIdx[sfb]; i < bi.longIdx[sfb + 1]; ++i) apply(i, pos);
        }
    };
    if (g.block_type == 2) {
        int firstShort = 0;
        int mixedLong = 0;
        if (g.mixed_block_flag) {
            while (mixedLong < 22 && bi.longIdx[mixedLong + 1] <= 36) ++mixedLong;
            while (firstShort < 13 && 3 * bi.shortIdx[firstShort] < 36) ++firstShort;
        }
        int anyShort = 0;
        for (int w = 0; w < 3; ++w) {
            if (g.maxband[w]) anyShort = 1;
            // Each window has its own start, and a mixed block must not go below its first short
            // band.
            const int from = std::max(g.maxband[w], firstShort);
            for (int sfb = from; sfb < 13; ++sfb) {
                int pos;
                if (sfb < 12)
                    pos = position(sf.s[sfb][w], sf.isMaxS[sfb]);
                else if (from <= 11)
                    pos = position(sf.s[11][w], sf.isMaxS[11]);
                else
                    pos = lsf ? 0 : -1;
                if (pos < 0) continue;
                const int width = bi.shortIdx[sfb + 1] - bi.shortIdx[sfb];
                const int base = 3 * bi.shortIdx[sfb];
                for (int k = 0; k < width; ++k) apply(base + 3 * k + w, pos);
            }
        }
        // The long part lies below the short bands, so it can be intensity coded only if the right
        // channel has no nonzero short line in any window.
        if (g.mixed_block_flag && !anyShort) longBands(g.maxbandl, mixedLong);
    } else {
        longBands(g.maxbandl, 22);
    }
}

// Eight butterflies across each boundary between neighbouring subbands, undoing the overlap of the
// analysis filters. Short blocks are left alone, and a mixed block has just the one boundary
// between its two long subbands.
void antialias(double xr[32][18], const gr_info_s& g) {
    int sblim;
    if (g.block_type == 2) {
        if (!g.mixed_block_flag) return;
        sblim = 1;
    } else {
        // With maxb subbands in use there are maxb - 1 boundaries. An empty granule gives -1 and
        // the loop does not run.
        sblim = g.maxb - 1;
    }
    // Local copies stay in registers: the stores into xr cannot reach them.
    const Layer3Tables& T = layer3Tables();
    double cs[8], ca[8];
    for (int i = 0; i < 8; ++i) {
        cs[i] = T.aa_cs[i];
        ca[i] = T.aa_ca[i];
    }
    for (int sb = 0; sb < sblim; ++sb) {
        for (int i = 0; i < 8; ++i) {
            // Both inputs are read before either is overwritten, because each output needs both.
            double bu = xr[sb][17 - i];
            double bd = xr[sb + 1][i];
            xr[sb][17 - i] = bu * cs[i] - bd * ca[i];
            xr[sb + 1][i] = bd * cs[i] + bu * ca[i];
        }
    }
}

// u[j] = 0.0 + m[0][j] x[0] + m[1][j] x[1] + ..., each sum added up in line
// order. All N sums advance together, line by line, so they vectorise; a zero
// line is skipped, which changes nothing: its products are zeros, and a sum
// that starts at +0.0 is never -0.0, so adding a zero leaves it as it was.
template <int N>
inline void imdctSums(const double (*m)[N], const double* x, int stride, double* u) {
    double s[N];
    for (int j = 0; j < N; ++j) s[j] = 0.0;
    for (int k = 0; k < N; ++k) {
        const double v = x[k * stride];
        if (v == 0.0) continue;
        for (int j = 0; j < N; ++j) s[j] += m[k][j] * v;
    }
    for (int j = 0; j < N; ++j) u[j] = s[j];
}

// Inverse MDCT, windowing and overlap-add for one channel and granule. The second half of each
// 36-sample block is kept for the next call, so calls for a channel must follow the order of the
// granules.
MP3_FILTERBANK_CLONES void hybrid(PMPSTR mp, double xr[32][18], double out[18][32], int ch, const gr_info_s& g) {
    const Layer3Tables& T = layer3Tables();
    // Two overlap buffers per channel swap roles on each call: prev holds what the last call
    // stored, next receives the new second halves.
    int blc = mp->hybrid_blc[ch];
    double* prev = mp->hybrid_block[blc][ch];
    double* next = mp->hybrid_block[1 - blc][ch];
    mp->hybrid_blc[ch] = 1 - blc;
    const int maxb = g.maxb;
    for (int sb = 0; sb < 32; ++sb) {
        double o[18];
        double* pv = prev + sb * 18;
        double* nx = next + sb * 18;
        if (sb < maxb) {
            double z[36];
            // In a mixed block the two lowest subbands use the normal long window, the rest short
            // ones.
            int type = (g.mixed_block_flag && sb < 2) ? 0 : g.block_type;
            const double* x = xr[sb];
            if (type == 2) {
                for (int i = 0; i < 36; ++i) z[i] = 0.0;
                for (int w = 0; w < 3; ++w) {
                    double u[6];
                    imdctSums<6>(T.imdct12, x + w, 3, u);
                    double y[12];
                    for (int i = 0; i < 3; ++i) {
                        // The transform's symmetry restores the full output from the computed
                        // half: the first half is odd about its middle, the second half even.
                        y[i] = u[i];
                        y[5 - i] = -u[i];
                        y[6 + i] = u[3 + i];
                        y[11 - i] = u[3 + i];
                    }
                    // The three 12-sample windows start at 6, 12 and 18 and overlap by half, so
                    // they are summed. Samples 0 to 5 and 30 to 35 stay zero.
                    for (int i = 0; i < 12; ++i) z[6 + 6 * w + i] += y[i] * T.win12[i];
                }
            } else {
                double u[18];
                imdctSums<18>(T.imdct36, x, 1, u);
                double y[36];
                for (int i = 0; i < 9; ++i) {
                    y[i] = u[i];
                    y[17 - i] = -u[i];
                    y[18 + i] = u[9 + i];
                    y[35 - i] = u[9 + i];
                }
                const double* wv = T.win36[type];
                for (int i = 0; i < 36; ++i) z[i] = y[i] * wv[i];
            }
            for (int i = 0; i < 18; ++i) {
                o[i] = z[i] + pv[i];
                nx[i] = z[18 + i];
            }
        } else {
            // Above maxb the spectrum is zero, but the previous granule's tail still has to be
            // played out, and the stored tail must be cleared.
            for (int i = 0; i < 18; ++i) {
                o[i] = pv[i];
                nx[i] = 0.0;
            }
        }
        // Odd samples of odd subbands change sign to undo the frequency inversion of the polyphase
        // filter bank.
        if (sb & 1)
            for (int i = 1; i < 18; i += 2) o[i] = -o[i];
        // Turned from subband order to time order, since the synthesis takes 32 subband values for
        // one slot.
        for (int i = 0; i < 18; ++i) out[i][sb] = o[i];
    }
}

}  // namespace

// Decodes the main data described by do_layer3_sideinfo(), which must have run for this frame.
// Returns -32767 if set_pointer() fails. A spoiled granule ends the frame with 0, so output of an
// earlier granule stands and *pcm_point shows how far it got.
int do_layer3(PMPSTR mp, int* pcm_point, MP3DecoderOutput& out) {
    frame* fr = &mp->fr;
    MP3BitReader& br = mp->bits;
    III_sideinfo& sideinfo = mp->sideinfo;
    ScaleFactors* scalefacs = mp->scalefacs;
    auto& hybridIn = mp->hybridIn;
    auto& hybridOut = mp->hybridOut;
    const int stereo = fr->stereo;
    const int sfreq = fr->sampling_frequency;
    int ms_stereo = 0, i_stereo = 0;
    if (fr->mode == 1) {
        ms_stereo = (fr->mode_ext & 2) ? 1 : 0;
        i_stereo = (fr->mode_ext & 1) ? 1 : 0;
    }
    // Positions the main data for reading; this must succeed before the first scale factor is
    // read.
    if (set_pointer(mp, sideinfo.main_data_begin)) return -32767;

    const int granules = fr->lsf ? 1 : 2;
    for (int gr = 0; gr < granules; ++gr) {
        {
            // The first channel passes 0 for intensity: only the right channel carries positions
            // in place of scale factors.
            gr_info_s* g = &sideinfo.ch[0].gr[gr];
            int part2bits = fr->lsf ? III_get_scale_factors_2(br, &scalefacs[0], g, 0)
                                    : III_get_scale_factors_1(br, &scalefacs[0], g);
            // Leaving here skips hybrid(), so the overlap buffers keep the state of the last good
            // granule.
            if (III_dequantize_sample(br, hybridIn[0], &scalefacs[0], g, sfreq, part2bits)) return 0;
        }
        if (stereo == 2) {
            gr_info_s* g = &sideinfo.ch[1].gr[gr];
            int part2bits = fr->lsf ? III_get_scale_factors_2(br, &scalefacs[1], g, i_stereo)
                                    : III_get_scale_factors_1(br, &scalefacs[1], g);
            if (III_dequantize_sample(br, hybridIn[1], &scalefacs[1], g, sfreq, part2bits)) return 0;

            gr_info_s* g0 = &sideinfo.ch[0].gr[gr];
            double* xr0 = &hybridIn[0][0][0];
            double* xr1 = &hybridIn[1][0][0];
            if (ms_stereo) {
                // Beyond both last lines the two spectra are zero, so their sum and difference
                // need no work.
                int n = std::max(g0->lastLine, g->lastLine);
                for (int i = 0; i < n; ++i) {
                    double a = xr0[i], b = xr1[i];
                    xr0[i] = a + b;
                    xr1[i] = a - b;
                }
            }
            // Runs after middle/side. In intensity bands the right channel was zero, so the sum
            // has left the left channel's lines unchanged for scaling.
            if (i_stereo) intensityStereo(xr0, xr1, scalefacs[1], *g, sfreq, fr->lsf, ms_stereo);
            if (ms_stereo || i_stereo) {
                int m = std::max(g0->maxb, g->maxb);
                // Stereo processing can put energy from one channel into the other, so both must
                // be filtered up to the higher bound or lines would be lost.
                g0->maxb = g->maxb = m;
            }
        }
        for (int ch = 0; ch < stereo; ++ch) {
            gr_info_s* g = &sideinfo.ch[ch].gr[gr];
            // Alias reduction has to come first, as it works on the spectrum that hybrid()
            // transforms.
            antialias(hybridIn[ch], *g);
            hybrid(mp, hybridIn[ch], hybridOut[ch], ch, *g);
        }
        if (out.subbands) {
            // The synthesis is left to the caller: the slots as they are.
            out.subbandChannels = stereo == 1 ? 1 : 2;
            for (int ss = 0; ss < 18; ++ss) {
                std::memcpy(out.subbands, hybridOut[0][ss], 32 * sizeof(double));
                // The caller's pointer itself moves on, so the buffer needs room for 576 doubles
                // per channel and granule.
                out.subbands += 32;
                if (stereo != 1) {
                    std::memcpy(out.subbands, hybridOut[1][ss], 32 * sizeof(double));
                    out.subbands += 32;
                }
                ++out.subbandSlots;
                *pcm_point += stereo == 1 ? 64 : 128;
            }
            continue;
        }
        for (int ss = 0; ss < 18; ++ss) {
            if (stereo == 1) {
                synth_1to1_mono(mp->synth, out, hybridOut[0][ss], pcm_point);
            } else {
                // Both channels start from the same output position. The left one works on a copy,
                // and only the right channel's call is given the caller's position to update.
                int p1 = *pcm_point;
                synth_1to1(mp->synth, out, hybridOut[0][ss], 0, &p1);
                synth_1to1(mp->synth, out, hybridOut[1][ss], 1, pcm_point);
            }
        }
    }
    return 0;
}
