// quelmorDecode: the walk always, libfaad's decode only when samples are wanted.
#include "walk_test_util.h"

namespace {

// Every test starts from a freshly made stereo AAC stream, with gd.config and the decoder both set
// up from the first frame's header, so the walk and libfaad agree on the format.
class QuelmorDecode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = makeAdts(dir, "lc", "sine=frequency=523:sample_rate=44100:duration=1", {"-ac", "2"});
        ASSERT_FALSE(path.empty());
        stream = readFileBytes(path);
        frames = splitAdts(stream.data(), stream.size());
        ASSERT_GT(frames.size(), 10u);
        gd.config = adtsStreamConfig(frames[0]);
        std::vector<uint8_t> asc = adtsAudioSpecificConfig(frames[0]);
        uint32_t rate = 0;
        uint8_t channels = 0;
        ASSERT_TRUE(decoder.initConfig(asc.data(), asc.size(), rate, channels));
    }
    // Reads analyze at call time, so a test picks walk only or walk plus decode by setting the
    // member first.
    void* decode(NeAACDecFrameInfo* info, unsigned char* buffer, unsigned long size) {
        return quelmorDecode(decoder.handle(), gd.config, &gd, analyze, info, buffer, size);
    }
    // Steps over the ADTS header to the raw access unit. The pointer goes into stream, which must
    // not be resized while it is in use.
    unsigned char* unit(size_t i) { return stream.data() + frames[i].offset + frames[i].headerLength; }
    unsigned long unitSize(size_t i) const { return (unsigned long)(frames[i].frameLength - frames[i].headerLength); }

    TempDir dir;
    std::vector<uint8_t> stream;
    std::vector<AdtsFrame> frames;
    StreamWalk gd;
    bool analyze = false;
    FaadDecoder decoder;
};

TEST_F(QuelmorDecode, MissingInputsLeaveTheFrameInfoAlone) {
    NeAACDecFrameInfo info;
    std::memset(&info, 0xAB, sizeof info);
    NeAACDecFrameInfo before = info;
    EXPECT_EQ(decode(&info, nullptr, 10), nullptr);
    // Passes true instead of the member, so a missing decoder is tried in the mode that would need
    // one.
    EXPECT_EQ(quelmorDecode(nullptr, gd.config, &gd, true, &info, unit(0), unitSize(0)), nullptr);
    EXPECT_EQ(decode(nullptr, unit(0), unitSize(0)), nullptr);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    EXPECT_TRUE(gd.fixups.empty());
}

TEST_F(QuelmorDecode, WithoutAnalysisOnlyWalks) {
    analyze = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        gd.sampleId = (uint32_t)(i + 1);
        NeAACDecFrameInfo info;
        // The fill pattern proves that the zeros expected below are written by the call and not
        // left over.
        std::memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(decode(&info, unit(i), unitSize(i)), nullptr);
        EXPECT_EQ(info.error, 0);
        EXPECT_EQ(info.bytesconsumed, unitSize(i));
        EXPECT_EQ(info.samples, 0u);
    }
    EXPECT_EQ(gd.fixups.size(), 2 * frames.size());  // one CPE per unit, two non-zero gains
    // The decoder was left untouched: its first decode still yields the delay frame.
    NeAACDecFrameInfo info{};
    decoder.decode(unit(0), unitSize(0), info);
    EXPECT_EQ(info.error, 0);
    EXPECT_EQ(info.samples, 0u);
}

TEST_F(QuelmorDecode, WithAnalysisReturnsLibfaadSamples) {
    analyze = true;
    // A second decoder with the same configuration runs in step with the first. AAC output
    // overlaps from one frame to the next, so both must get the same units in the same order for
    // their samples to match exactly.
    FaadDecoder reference;
    std::vector<uint8_t> asc = adtsAudioSpecificConfig(frames[0]);
    uint32_t rate;
    uint8_t ch;
    ASSERT_TRUE(reference.initConfig(asc.data(), asc.size(), rate, ch));
    EXPECT_EQ(rate, 44100u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        gd.sampleId = (uint32_t)(i + 1);
        NeAACDecFrameInfo info{}, refInfo{};
        auto* s = static_cast<const double*>(decode(&info, unit(i), unitSize(i)));
        std::vector<uint8_t> copy(unit(i), unit(i) + unitSize(i));
        const double* r = reference.decode(copy.data(), copy.size(), refInfo);
        ASSERT_EQ(info.error, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(info.bytesconsumed, unitSize(i));
        EXPECT_EQ(info.samples, refInfo.samples);
        // The first unit only primes the overlap and yields nothing; later ones give 1024 samples
        // for each of two channels, 2048 in all.
        if (i == 0) EXPECT_EQ(info.samples, 0u);
        else EXPECT_EQ(info.samples, 2048u);
        for (unsigned long k = 0; k < info.samples; ++k) ASSERT_EQ(s[k], r[k]);
    }
}

TEST_F(QuelmorDecode, FailuresReturnNothing) {
    analyze = true;
    NeAACDecFrameInfo info{};
    // The top three bits of 0xE0 are 111, the end element's id, so this unit ends before any
    // channel element.
    unsigned char endOnly[1] = {0xE0};
    EXPECT_EQ(decode(&info, endOnly, 1), nullptr);
    EXPECT_EQ(info.error, 12);
    EXPECT_EQ(info.bytesconsumed, 0u);
    // Half a unit breaks off inside its data. The same info is passed again, so the error must
    // change from 12 to 14.
    EXPECT_EQ(decode(&info, unit(3), unitSize(3) / 2), nullptr);
    EXPECT_EQ(info.error, 14);
    EXPECT_EQ(info.samples, 0u);
}

}  // namespace
