// Two decoders in two threads at once give what each gives alone: every
// sample bit for bit, the peak and the global_gain range.
#include <cstring>
#include <latch>
#include <thread>

#include "lame_fixtures.h"

using namespace mp3test;

namespace {

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expectSame(const Decoded& got, const Decoded& alone) {
    EXPECT_FALSE(got.samples.empty());
    EXPECT_TRUE(sameBits(got.samples, alone.samples));
    EXPECT_EQ(got.frameChannels, alone.frameChannels);
    EXPECT_EQ(std::memcmp(&got.peak, &alone.peak, sizeof got.peak), 0) << got.peak << " " << alone.peak;
    EXPECT_EQ(got.maxGain, alone.maxGain);
    EXPECT_EQ(got.minGain, alone.minGain);
    EXPECT_EQ(got.ok, alone.ok);
    EXPECT_EQ(got.err, alone.err);
}

TEST(DecoderThreads, TwoStreamsAtOnceDecodeAsOneAfterTheOther) {
    if (!haveEncoders()) GTEST_SKIP() << "sox, lame or ffmpeg missing";
    TempDir dir;
    // Different versions, channel modes and bitrate modes, so the two
    // decoders take different paths through the same code.
    const LameCase cases[2] = {{"joint_vbr", 44100, 2, "-m j -V 2"}, {"lsf_mono", 22050, 1, "-m m -b 48"}};
    Bytes data[2];
    for (int i = 0; i < 2; ++i) {
        std::string f = makeLameFile(dir, cases[i], 4.0);
        ASSERT_FALSE(f.empty()) << cases[i].name;
        data[i] = readFile(f);
    }

    // At once first, so the two threads also meet at the first use of the
    // decoder's tables. Each decodes its stream twice: the second start of a
    // decoder falls while the other one decodes.
    constexpr int kRounds = 2;
    Decoded together[2][kRounds];
    std::latch start(2);
    std::thread workers[2];
    for (int i = 0; i < 2; ++i)
        workers[i] = std::thread([&, i] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) together[i][r] = decodeAll(data[i], i ? 1000 : 4096);
        });
    for (std::thread& t : workers) t.join();

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        const Decoded alone = decodeAll(data[i], i ? 1000 : 4096);
        EXPECT_EQ(alone.err, 0);
        EXPECT_GT(alone.peak, 1000.0);
        for (int r = 0; r < kRounds; ++r) expectSame(together[i][r], alone);
    }
}

}  // namespace
