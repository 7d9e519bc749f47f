// The damaged, tagged and non-standard streams and the Layer I/II negatives:
// each decodes or stops as designed and never reads or writes out of bounds.
#include "decoder_helpers.h"

using namespace mp3test;

namespace {

bool haveVectors() { return fileExists(vectorsDir() + "/l3-compl.bit"); }

Decoded decodeVector(const std::string& name) { return decodeAll(readFile(vectorsDir() + "/" + name)); }

std::vector<double> reference(const std::string& name) {
    return toDouble(readPcm16(vectorsDir() + "/" + name + ".pcm"));
}

// Each of these is l3-compl.bit with one byte of frame D's side information
// changed: the frames before D decode as the reference, the decoder recovers,
// and the end of the stream matches the reference again.
struct Damaged {
    const char* name;
    int damagedFrame;
    bool expectError;  // refused side information (MP3DEC_ERR and a reset)
};

class DamagedSideInfo : public ::testing::TestWithParam<Damaged> {};

TEST_P(DamagedSideInfo, DecodesAroundTheDamage) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    const Damaged& c = GetParam();
    Decoded d = decodeVector(std::string(c.name) + ".bit");
    std::vector<double> ref = reference(c.name);
    const size_t F = 1152;  // one mono frame
    std::vector<double> before(d.samples.begin(), d.samples.begin() + std::min(d.samples.size(), c.damagedFrame * F));
    Diff head = compare(before, 0, ref, 0, true);
    EXPECT_EQ(head.overlap, c.damagedFrame * F);
    EXPECT_LE(head.maxAbs, 1.0);
    if (c.expectError) {
        EXPECT_GE(d.err, 1);
    }
    // The last 15 reference frames are found in our output, a few frames apart.
    bool found = false;
    size_t refTail = ref.size() - 15 * F;
    for (long shift = -4; shift <= 4 && !found; ++shift) {
        long from = static_cast<long>(refTail) + shift * static_cast<long>(F);
        if (from < 0 || static_cast<size_t>(from) + 15 * F > d.samples.size()) continue;
        Diff tail = compare(d.samples, static_cast<size_t>(from), ref, refTail, true);
        found = tail.overlap >= 15 * F && tail.maxAbs <= 1.0;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(d.peak, d.largestAbs);
}

INSTANTIATE_TEST_SUITE_P(Vectors, DamagedSideInfo,
                         ::testing::Values(Damaged{"l3-nonstandard-compl-sideinfo-bigvalues", 190, true},
                                           Damaged{"l3-nonstandard-compl-sideinfo-blocktype", 81, true},
                                           Damaged{"l3-nonstandard-compl-sideinfo-size", 26, false}));

// Streams around one frame of l3-compl: tags before or after it are skipped
// and the frame decodes as the reference, also when it is the only content.
TEST(TaggedStreams, OneFrameBehindOrBeforeTags) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    std::vector<double> ref = reference("l3-nonstandard-id3v2");
    ASSERT_EQ(ref.size(), 1152u);
    for (const char* name : {"l3-nonstandard-id3v2.bit", "l3-nonstandard-id3v1.bit", "l3-nonstandard-apetag.bit",
                             "l3-nonstandard-id3v1-apetag.bit", "l3-compl-cut.mp3"}) {
        SCOPED_TRACE(name);
        Decoded d = decodeVector(name);
        EXPECT_EQ(d.ok, 1);
        Diff diff = compare(d.samples, 0, ref, 0, true);
        EXPECT_EQ(diff.overlap, 1152u);
        EXPECT_EQ(d.samples.size(), 1152u);
        EXPECT_LE(diff.maxAbs, 1.0);
    }
}

// Garbage, tags alone, fuzzed data and Layer I/II streams give no audio.
TEST(NoAudio, GarbageAndOtherLayers) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    for (const char* name : {"l3-nonstandard-id3v2-only.bit", "l3-nonstandard-small.bit",
                             "l3-nonstandard-sideinfo-size.bit", "l3-nonstandard-big-iscf.bit",
                             "l3-nonstandard-vbrtag-corrupted.bit", "l1-fl1.bit", "l2-fl10.bit"}) {
        SCOPED_TRACE(name);
        Decoded d = decodeVector(name);
        EXPECT_EQ(d.samples.size(), 0u);
        EXPECT_EQ(d.peak, 0.0);
    }
}

// An "Info" information frame is not skipped by the decoder: it decodes as
// one frame of silence. The frame count fields do not matter.
TEST(InfoFrames, DecodeAsSilence) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    for (const char* name : {"l3-nonstandard-vbrtag-only.bit", "l3-nonstandard-vbrtag-empty.bit",
                             "l3-nonstandard-vbrtag-noframes.bit", "l3-nonstandard-vbrtag-oob-read.bit"}) {
        SCOPED_TRACE(name);
        Decoded d = decodeVector(name);
        EXPECT_EQ(d.samples.size(), 2304u);
        EXPECT_EQ(d.largestAbs, 0.0);
    }
}

// A lame stream whose first frame is an "Info" frame: after that frame's
// silence and the encoder delay our samples are the gapless reference's.
TEST(InfoFrames, LameStreamMatchesTrimmedReference) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    Decoded d = decodeVector("l3-nonstandard-sin1k0db_lame_vbrtag.bit");
    std::vector<double> ref = reference("l3-nonstandard-sin1k0db_lame_vbrtag");
    Diff diff = compare(d.samples, 2 * (1152 + 1105), ref, 0, true);
    EXPECT_EQ(diff.overlap, ref.size());
    EXPECT_LE(diff.maxAbs, 1.0);
    EXPECT_GE(diff.psnr, 96.0);
}

// A change of sampling rate: the first part decodes as the reference.
TEST(RateChange, FirstPartMatches) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    Decoded d = decodeVector("l3-nonstandard-he_44_48khz.bit");
    std::vector<double> ref = reference("l3-nonstandard-he_44_48khz");
    Diff diff = compare(d.samples, 0, ref, 0, true);
    EXPECT_EQ(diff.overlap, ref.size());
    EXPECT_LE(diff.maxAbs, 1.0);
}

// Random changes to real streams and random bytes never crash (run this
// under the sanitizers to see out-of-bounds accesses).
TEST(Hostile, MutatedStreamsAndRandomBytes) {
    if (!haveVectors()) GTEST_SKIP() << "conformance vectors not present";
    uint32_t seed = 12345;
    auto rnd = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const char* name : {"l3-si_huff.bit", "l3-he_mode.bit", "l3-test46.bit", "l3-he_free.bit", "l3-si_block.bit"}) {
        SCOPED_TRACE(name);
        Bytes orig = readFile(vectorsDir() + "/" + name);
        if (orig.size() > 40000) orig.resize(40000);
        for (int round = 0; round < 40; ++round) {
            Bytes b = orig;
            int changes = 1 + static_cast<int>(rnd() % 400);
            for (int i = 0; i < changes; ++i) b[rnd() % b.size()] = static_cast<uint8_t>(rnd());
            Decoded d = decodeAll(b, 1 + rnd() % 3000);
            EXPECT_EQ(d.peak, d.largestAbs);
        }
    }
    for (int round = 0; round < 60; ++round) {
        Bytes b(20000);
        for (auto& x : b) x = static_cast<uint8_t>(rnd());
        // Plant plausible Layer III headers among the noise.
        for (int i = 0; i < 60; ++i) {
            size_t p = rnd() % (b.size() - 4);
            b[p] = 0xff;
            b[p + 1] = static_cast<uint8_t>(0xe2 | (rnd() & 0x1b));
            b[p + 2] = static_cast<uint8_t>(rnd() & 0xfb);
        }
        Decoded d = decodeAll(b, 1 + rnd() % 2000);
        EXPECT_EQ(d.peak, d.largestAbs);
    }
}

}  // namespace
