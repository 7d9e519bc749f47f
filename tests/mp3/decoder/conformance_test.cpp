// Conformance of the Layer III decoder against the reference outputs of the
// standard test bitstreams: at most 1 LSB and at least 96 dB after rounding.
#include "decoder_helpers.h"

using namespace mp3test;

namespace {

struct Vector {
    const char* name;
    const char* reference;  // .pcm name (without extension)
    size_t skipInput;       // decode the stream from this byte on
    size_t oursFrom;        // compare our samples from here ...
    size_t refFrom;         // ... with the reference from here
};

// All references start at our first decoded sample except l3-sin1k0db, whose
// stream begins with the tail of a cut frame: its first reference frame was
// made from reservoir bytes the file does not hold, and our decode has one
// frame more in front, so the comparison starts at reference frame 1.
const Vector kVectors[] = {
    {"l3-compl", "l3-compl", 0, 0, 0},
    {"l3-he_32khz", "l3-he_32khz", 0, 0, 0},
    {"l3-he_44khz", "l3-he_44khz", 0, 0, 0},
    {"l3-he_48khz", "l3-he_48khz", 0, 0, 0},
    {"l3-he_free", "l3-he_free", 0, 0, 0},
    {"l3-he_mode", "l3-he_mode", 0, 0, 0},
    {"l3-hecommon", "l3-hecommon", 0, 0, 0},
    {"l3-si", "l3-si", 0, 0, 0},
    {"l3-si_block", "l3-si_block", 0, 0, 0},
    {"l3-si_huff", "l3-si_huff", 0, 0, 0},
    {"l3-sin1k0db", "l3-sin1k0db", 0, 2 * 2304, 2304},
    {"l3-sin1k0db", "l3-sin1k0db_ofs633", 633, 0, 0},
    {"M2L3_bitrate_16_all", "M2L3_bitrate_16_all", 0, 0, 0},
    {"M2L3_bitrate_22_all", "M2L3_bitrate_22_all", 0, 0, 0},
    {"M2L3_bitrate_24_all", "M2L3_bitrate_24_all", 0, 0, 0},
    {"M2L3_compl24", "M2L3_compl24", 0, 0, 0},
    {"M2L3_noise", "M2L3_noise", 0, 0, 0},
    {"l3-test45", "l3-test45", 0, 0, 0},
    {"l3-test46", "l3-test46", 0, 0, 0},
    {"ILL2_layer3", "ILL2_layer3", 0, 0, 0},
};

class Conformance : public ::testing::TestWithParam<Vector> {};

TEST_P(Conformance, MatchesReferenceWithinOneLsb) {
    const Vector& v = GetParam();
    std::string bit = vectorsDir() + "/" + v.name + ".bit";
    std::string pcm = vectorsDir() + "/" + v.reference + ".pcm";
    if (!fileExists(bit) || !fileExists(pcm)) GTEST_SKIP() << "conformance vectors not present";
    Bytes data = readFile(bit);
    ASSERT_GT(data.size(), v.skipInput);
    data.erase(data.begin(), data.begin() + static_cast<long>(v.skipInput));
    Decoded d = decodeAll(data);
    std::vector<double> ref = toDouble(readPcm16(pcm));

    Diff diff = compare(d.samples, v.oursFrom, ref, v.refFrom, true);
    Diff raw = compare(d.samples, v.oursFrom, ref, v.refFrom, false);
    std::printf("[ vector   ] %-22s overlap %8zu  max %g LSB  PSNR %.2f dB (unrounded %.2f dB)\n", v.reference,
                diff.overlap, diff.maxAbs, diff.psnr, raw.psnr);
    // The reference holds all frames or all but the last one.
    EXPECT_GE(diff.overlap + 2304, ref.size() - v.refFrom);
    EXPECT_LE(diff.maxAbs, 1.0);
    EXPECT_GE(diff.psnr, 96.0);
    EXPECT_FALSE(d.doneMismatch);
    EXPECT_EQ(d.peak, d.largestAbs);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Conformance, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                             std::string n = info.param.reference;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Feeding the bytes in any pieces gives the same samples.
TEST(ConformanceChunks, PieceSizeDoesNotMatter) {
    for (const char* name : {"l3-he_free", "l3-hecommon", "M2L3_noise"}) {
        SCOPED_TRACE(name);
        std::string bit = vectorsDir() + "/" + name + ".bit";
        if (!fileExists(bit)) GTEST_SKIP() << "conformance vectors not present";
        Bytes data = readFile(bit);
        Decoded whole = decodeAll(data, 0);
        for (size_t chunk : {1, 7, 418, 4096}) {
            SCOPED_TRACE(chunk);
            Decoded d = decodeAll(data, chunk);
            EXPECT_EQ(d.samples, whole.samples);
            EXPECT_EQ(d.minGain, whole.minGain);
            EXPECT_EQ(d.maxGain, whole.maxGain);
        }
    }
}

}  // namespace
