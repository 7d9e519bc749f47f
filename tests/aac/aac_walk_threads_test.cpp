// Two AAC files walked at once, one per thread: each walk locates the same
// fields and finds the same peak and global_gain range as it does alone.
#include <thread>

#include "aac/aac_test_util.h"
#include "aac/aacengine.h"
#include "aac/aacfile.h"
#include "base/report.h"

using namespace aactest;

namespace {

struct WalkOutcome {
    int result = -1;
    double peak = 0.0;
    uint8_t minGain = 0, maxGain = 0;
    std::vector<GainFixup> fixups;
    std::string messages;
};

// Opens the file, walks its track measuring the peak, and keeps what the walk found.
WalkOutcome walk(const std::string& path) {
    WalkOutcome w;
    CollectingReport report;
    GainData* gh = nullptr;
    if (aac_open(path.c_str(), 0, report, &gh) != 0 || !gh) {
        w.messages = report.diagnostics;
        return w;
    }
    w.result = aac_compute_peak(gh, &w.peak, &w.minGain, &w.maxGain, nullptr);
    w.fixups = gh->walk.fixups;
    aac_close(gh);
    w.messages = report.errors + report.diagnostics;
    return w;
}

void expectSame(const WalkOutcome& alone, const WalkOutcome& together) {
    EXPECT_EQ(together.result, alone.result);
    EXPECT_EQ(together.peak, alone.peak);  // bit for bit
    EXPECT_EQ(together.minGain, alone.minGain);
    EXPECT_EQ(together.maxGain, alone.maxGain);
    EXPECT_TRUE(together.fixups == alone.fixups) << together.fixups.size() << " fields, alone "
                                                 << alone.fixups.size();
    EXPECT_EQ(together.messages, alone.messages);
}

TEST(AacWalkThreads, TwoFilesAtOnceGiveTheResultsOfOneAfterTheOther) {
    M4aSpec mono;
    mono.channels = 1;
    mono.rate = 48000;
    mono.level = 0.4;
    const std::string a = cachedM4a(M4aSpec{}), b = cachedM4a(mono);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    const WalkOutcome aloneA = walk(a), aloneB = walk(b);
    ASSERT_EQ(aloneA.result, 0) << aloneA.messages;
    ASSERT_EQ(aloneB.result, 0) << aloneB.messages;
    ASSERT_FALSE(aloneA.fixups.empty());
    ASSERT_FALSE(aloneB.fixups.empty());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WalkOutcome togetherA, togetherB;
        std::thread ta([&] { togetherA = walk(a); });
        std::thread tb([&] { togetherB = walk(b); });
        ta.join();
        tb.join();
        expectSame(aloneA, togetherA);
        expectSame(aloneB, togetherB);
    }
}

}  // namespace
