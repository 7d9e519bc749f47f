// The bit reader's end-of-data rules and the Huffman decoding of every
// codeword with its sign bits and escape sequences.
#include "aac/syntax/bitreader.h"
#include "aac/syntax/huffman.h"
#include "walk_test_util.h"

namespace {

TEST(BitReader, FlagsFollowThePositionOnly) {
    struct Case {
        size_t size;
        // Bit positions at which no_more_reading() and error() first become true. Both fall on
        // 32-bit word ends: exhaustedAt is the size rounded up to whole words, overrunAt is one
        // word past the whole words in the data. Six bytes give 64 for both, eight give 64 and 96.
        // An empty buffer sets both flags at 0.
        uint64_t exhaustedAt, overrunAt;
    };
    for (const Case& c : {Case{6, 64, 64}, Case{8, 64, 96}, Case{1, 32, 32}, Case{4, 32, 64}, Case{0, 0, 0},
                          Case{13, 128, 128}}) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        std::vector<uint8_t> bytes(c.size, 0xA5);
        bitfile ld;
        ld.start(bytes.data(), bytes.size());
        // With no data there is no earlier position at which the flag could still be clear.
        if (c.exhaustedAt) {
            ld.skip(c.exhaustedAt - 1);
            EXPECT_FALSE(ld.no_more_reading());
            ld.skip(1);
        }
        EXPECT_TRUE(ld.no_more_reading());
        EXPECT_EQ(ld.error(), c.overrunAt == c.exhaustedAt);
        ld.skip(c.overrunAt - c.exhaustedAt);
        EXPECT_TRUE(ld.error());
        // The first reader already stands at the overrun, so a new one checks that error() is
        // still clear one bit before it.
        if (c.overrunAt > c.exhaustedAt) {
            bitfile again;
            again.start(bytes.data(), bytes.size());
            again.skip(c.overrunAt - 1);
            EXPECT_FALSE(again.error());
        }
    }
}

TEST(BitReader, ReadsMsbFirstAndZerosPastTheEnd) {
    const uint8_t bytes[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    bitfile ld;
    ld.start(bytes, sizeof bytes);
    EXPECT_EQ(ld.peek(4), 0x1u);
    EXPECT_EQ(ld.consumed(), 0u);
    EXPECT_EQ(ld.read(4), 0x1u);
    EXPECT_EQ(ld.read1(), 0u);
    EXPECT_EQ(ld.read(3), 0x2u);
    // Eight bits have been taken so far, so this read starts inside the first 32-bit word and ends
    // in the next.
    EXPECT_EQ(ld.read(32), 0x3456789Au);
    EXPECT_EQ(ld.read(0), 0u);
    EXPECT_EQ(ld.read(12), 0xBC0u);  // 8 real bits, then zeros
    EXPECT_EQ(ld.consumed(), 52u);
    EXPECT_EQ(ld.read(32), 0u);
    ld.skip(100000);
    EXPECT_EQ(ld.read(32), 0u);
    EXPECT_EQ(ld.read1(), 0u);
    // Bits past the end count like real ones: the position keeps growing although only zeros come
    // back.
    EXPECT_EQ(ld.consumed(), 52u + 32 + 100000 + 32 + 1);
}

TEST(BitReader, ByteAlignIsRelativeToTheUnitStart) {
    const uint8_t bytes[4] = {};
    bitfile ld;
    ld.start(bytes, sizeof bytes);
    ld.byte_align();
    EXPECT_EQ(ld.consumed(), 0u);
    // From bit 13 the next boundary is 16; aligning again there, as at position 0, must not move.
    ld.skip(13);
    ld.byte_align();
    EXPECT_EQ(ld.consumed(), 16u);
    ld.byte_align();
    EXPECT_EQ(ld.consumed(), 16u);
}

// Every codeword of every codebook decodes to its values and consumes its own
// bits plus one sign bit per non-zero value where the codebook has them.
TEST(Huffman, EveryCodewordOfEveryCodebook) {
    struct Book {
        const uint32_t* codes;
        const uint8_t* bits;
        // Number of codewords, values per codeword and largest absolute value. n is the count of
        // values one position can take, raised to dim: codebook 1 has 3 to the power 4, 81, and
        // codebook 11 has 17 squared, 289.
        int n, dim, lav;
        bool isSigned;  // values are coded with their signs
    };
    const Book books[11] = {
        {aacSpecCodes1, aacSpecBits1, 81, 4, 1, true},    {aacSpecCodes2, aacSpecBits2, 81, 4, 1, true},
        {aacSpecCodes3, aacSpecBits3, 81, 4, 2, false},   {aacSpecCodes4, aacSpecBits4, 81, 4, 2, false},
        {aacSpecCodes5, aacSpecBits5, 81, 2, 4, true},    {aacSpecCodes6, aacSpecBits6, 81, 2, 4, true},
        {aacSpecCodes7, aacSpecBits7, 64, 2, 7, false},   {aacSpecCodes8, aacSpecBits8, 64, 2, 7, false},
        {aacSpecCodes9, aacSpecBits9, 169, 2, 12, false}, {aacSpecCodes10, aacSpecBits10, 169, 2, 12, false},
        {aacSpecCodes11, aacSpecBits11, 289, 2, 16, false},
    };
    for (int cb = 1; cb <= 11; ++cb) {
        const Book& book = books[cb - 1];
        const int mod = book.isSigned ? 2 * book.lav + 1 : book.lav + 1;
        for (int idx = 0; idx < book.n; ++idx) {
            SCOPED_TRACE("codebook " + std::to_string(cb) + " index " + std::to_string(idx));
            int expect[4];
            int rest = idx, nonZero = 0;
            // The index is a number in base mod with the first value as its highest digit, so the
            // digits come off from the last value backwards. Signed books shift each digit down by
            // lav: index 3 in codebook 5 has digits 0 and 3, giving (-4, -1).
            for (int i = book.dim - 1; i >= 0; --i) {
                expect[i] = rest % mod - (book.isSigned ? book.lav : 0);
                rest /= mod;
            }
            for (int i = 0; i < book.dim; ++i) nonZero += expect[i] != 0;
            BitWriter b;
            b.put(book.codes[idx], book.bits[idx]);
            unsigned extra = 0;
            if (!book.isSigned) {
                // One sign bit for each non-zero value, all set: three non-zero values give 0b111,
                // and none writes nothing. The sign bits come before any escape sequence.
                b.put((1u << nonZero) - 1, nonZero);  // all negative
                extra = nonZero;
                // Only codebook 11 reaches 16, which there marks an escape. The sequences follow
                // in value order, and each turns the expected 16 into 39 before the signs are
                // applied below.
                for (int i = 0; i < book.dim; ++i)
                    if (expect[i] == 16) {
                        b.put(0b10, 2);      // one 1, then 5 bits: 32 + 7
                        b.put(7, 5);
                        extra += 7;
                        expect[i] = 39;
                    }
                for (int i = 0; i < book.dim; ++i) expect[i] = -expect[i];
            }
            b.put(0x2A, 6);  // bits after the codeword stay unread
            bitfile ld;
            ld.start(b.bytes.data(), b.bytes.size());
            int16_t values[4] = {};
            ASSERT_EQ(huffman_spectral_data((uint8_t)cb, ld, values), 0);
            EXPECT_EQ(ld.consumed(), book.bits[idx] + extra);
            for (int i = 0; i < book.dim; ++i) EXPECT_EQ(values[i], expect[i]) << "value " << i;
            bitfile skip;  // the walker's value-less path consumes the same bits
            skip.start(b.bytes.data(), b.bytes.size());
            ASSERT_EQ(huffman_spectral_skip((uint8_t)cb, skip, 1), 0);
            EXPECT_EQ(skip.consumed(), ld.consumed());
        }
    }
    // Scale factor codewords stand for differences from -60 to 60, while the decoder returns the
    // plain index, so difference 0 is index 60.
    for (int idx = 0; idx <= 120; ++idx) {
        BitWriter b;
        b.sf(idx - 60);
        b.put(0x15, 5);
        bitfile ld;
        ld.start(b.bytes.data(), b.bytes.size());
        EXPECT_EQ(huffman_scale_factor(ld), idx);
        EXPECT_EQ(ld.consumed(), aacSfBits[idx]);
    }
}

struct EscapeCase {
    std::string name;
    uint8_t cb;
    int idx;           // codebook-11 index: 17 * y + z
    std::string tail;  // bits after the codeword, '0'/'1'
    // Expected return code. When it is not 0, the values and tailUsed are not checked.
    uint8_t result;
    int16_t y, z;
    unsigned tailUsed;  // bits of tail consumed
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, ConsumeExactly) {
    const EscapeCase& c = GetParam();
    BitWriter b;
    b.put(aacSpecCodes11[c.idx], aacSpecBits11[c.idx]);
    for (char ch : c.tail) b.put(ch == '1', 1);
    b.put(0, 16);
    bitfile ld;
    ld.start(b.bytes.data(), b.bytes.size());
    int16_t v[2] = {};
    EXPECT_EQ(huffman_spectral_data(c.cb, ld, v), c.result);
    bitfile skip;
    skip.start(b.bytes.data(), b.bytes.size());
    EXPECT_EQ(huffman_spectral_skip(c.cb, skip, 1), c.result);
    // After a failure neither the position nor the values are compared; both paths only have to
    // return the same code.
    if (c.result) return;
    EXPECT_EQ(skip.consumed(), ld.consumed());
    EXPECT_EQ(ld.consumed(), aacSpecBits11[c.idx] + c.tailUsed);
    EXPECT_EQ(v[0], c.y);
    EXPECT_EQ(v[1], c.z);
}

// An escape is N ones, a zero and N + 4 bits, worth 2^(N+4) plus those bits. In magnitude_133 a
// sign bit precedes 1110 and 0000101: N is 3, so 128 + 5 = 133, and the tail uses 1 + 4 + 7 = 12
// bits. Eight ones reach the largest value, 4096 + 4095 = 8191; nine are refused with result 10.
// In both_escaped the two signs come first, then 16 + 15 = 31 and 32 + 24 = 56, the latter
// negative.
INSTANTIATE_TEST_SUITE_P(
    Codebook11, Escapes,
    ::testing::Values(
        // (16, 3): two signs, then one escape for the first value only (16 + 5).
        EscapeCase{"first_escaped", 11, 16 * 17 + 3, "10" "0" "0101", 0, -21, 3, 7},
        EscapeCase{"magnitude_133", 11, 16 * 17, "0" "1110" "0000101", 0, 133, 0, 12},
        EscapeCase{"both_escaped", 11, 16 * 17 + 16, "01" "0" "1111" "10" "11000" "0", 0, 31, -56, 14},
        EscapeCase{"largest_8191", 11, 16 * 17, "0" "111111110" "111111111111", 0, 8191, 0, 22},
        EscapeCase{"prefix_of_9_ones", 11, 16 * 17, "0" "1111111110" "0000000000000", 10, 0, 0, 0},
        // Reserved codebook 12: the codebook-11 codeword alone.
        EscapeCase{"codebook_12", 12, 16 * 17 + 3, "1111", 0, 16, 3, 0},
        EscapeCase{"virtual_16", 16, 16 * 17 + 3, "10" "0" "0101", 0, -21, 3, 7},
        EscapeCase{"virtual_31", 31, 5 * 17 + 16, "11" "0" "0000", 0, -5, -16, 7}),
    [](const auto& info) { return info.param.name; });

TEST(Huffman, Codebook3SignBitsOnlyForNonZeroValues) {
    const int idx = 0 * 27 + 1 * 9 + 0 * 3 + 2;  // (0, 1, 0, 2)
    BitWriter b;
    b.put(aacSpecCodes3[idx], aacSpecBits3[idx]);
    // Two sign bits for the two non-zero values: 0 keeps the 1 positive and 1 makes the 2
    // negative. The ones that follow must stay unread, so the zeros in the first and third place
    // may not take a bit.
    b.put(0b01, 2);
    b.put(0xFF, 8);
    bitfile ld;
    ld.start(b.bytes.data(), b.bytes.size());
    int16_t v[4] = {};
    EXPECT_EQ(huffman_spectral_data(3, ld, v), 0);
    EXPECT_EQ(ld.consumed(), aacSpecBits3[idx] + 2u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[3], -2);
}

}  // namespace
