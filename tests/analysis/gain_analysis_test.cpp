// The loudness engine on synthetic samples: blocks, histograms, percentile, rates, state.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/gain_analysis.h"

namespace {

// Reproducible noise plus a tone, on the 16-bit scale.
std::vector<Float_t> signal(std::size_t n, double amplitude, unsigned seed) {
    std::vector<Float_t> v(n);
    // Unsigned arithmetic wraps, so the same seed gives the same samples on every run.
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits of x divided by 2^24 lie in 0 up to but not including 1; shifting and
        // doubling gives noise from -1 up to just below 1.
        const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 2.0;
        // The weights add up to 1, so no sample exceeds the amplitude: at 3000 the noise gives at
        // most 1800 and the tone 1200. Rounding yields whole numbers, like 16-bit samples.
        v[i] = std::round(amplitude * (0.6 * noise + 0.4 * std::sin(0.07 * static_cast<double>(i))));
    }
    return v;
}

// One engine and its album, as a run of the program holds them.
class LoudnessEngine : public ::testing::Test {
protected:
    // A fresh fixture is built for each test, so the engine starts without a sample rate and
    // refuses samples until InitGainAnalysis succeeds. The album is a separate object, and
    // GetTitleGain adds the finished track to it.
    GainAnalysis g;
    LoudnessHistogram album;
};

TEST_F(LoudnessEngine, EveryRateHasItsBlockLength) {
    // A block is a twentieth of a second, rounded up to whole samples: 48000 / 20 = 2400, 22050 /
    // 20 = 1102.5 gives 1103, and 11025 / 20 = 551.25 gives 552.
    const struct { long rate; long window; } cases[] = {
        {48000, 2400}, {44100, 2205}, {32000, 1600}, {24000, 1200}, {22050, 1103},
        {16000, 800},  {12000, 600},  {11025, 552},  {8000, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(InitGainAnalysis(g, album, c.rate), 1);
        EXPECT_EQ(g.blockLength(), c.window);
        // One sample short of a block gives nothing; one more completes it.
        const auto s = signal(static_cast<std::size_t>(c.window), 3000, 1);
        ASSERT_EQ(AnalyzeSamples(g, s.data(), s.data(), s.size() - 1, 2), 1);
        EXPECT_EQ(g.blockFill(), c.window - 1);
        ASSERT_EQ(AnalyzeSamples(g, s.data() + s.size() - 1, s.data() + s.size() - 1, 1, 2), 1);
        EXPECT_EQ(g.blockFill(), 0);
        // A single complete block is enough for a result.
        EXPECT_NE(GetTitleGain(g, album), GAIN_NOT_ENOUGH_SAMPLES);
    }
}

TEST_F(LoudnessEngine, TooFewSamplesGiveNoResultAndLeaveTheAlbum) {
    EXPECT_EQ(GetAlbumGain(album), GAIN_NOT_ENOUGH_SAMPLES);
    ASSERT_EQ(InitGainAnalysis(g, album, 44100), 1);
    const auto full = signal(44100, 5000, 2);
    ASSERT_EQ(AnalyzeSamples(g, full.data(), full.data(), full.size(), 2), 1);
    // Asking for the title gain also ends the track and adds its blocks to the album, so the album
    // is copied only after this call.
    const Float_t track = GetTitleGain(g, album);
    ASSERT_NE(track, GAIN_NOT_ENOUGH_SAMPLES);
    const LoudnessHistogram albumBefore = album;
    const Float_t albumGain = GetAlbumGain(album);
    EXPECT_EQ(albumGain, track);

    // At 44100 Hz a block needs 2205 samples, so this track is one short. It is much louder than
    // the first, so the album would show it if it were counted.
    const auto shortTrack = signal(2204, 20000, 3);
    ASSERT_EQ(AnalyzeSamples(g, shortTrack.data(), shortTrack.data(), shortTrack.size(), 2), 1);
    EXPECT_EQ(GetTitleGain(g, album), GAIN_NOT_ENOUGH_SAMPLES);
    EXPECT_EQ(album, albumBefore);
    EXPECT_EQ(GetAlbumGain(album), albumGain);
}

TEST_F(LoudnessEngine, OneBlockOfSilenceIsTheReferenceLevel) {
    ASSERT_EQ(InitGainAnalysis(g, album, 44100), 1);
    const std::vector<Float_t> zeros(2205, 0.0);
    ASSERT_EQ(AnalyzeSamples(g, zeros.data(), zeros.data(), zeros.size(), 2), 1);
    // Silence lands in the lowest bin, and the gain is 64.82 minus bin / 100, which leaves 64.82
    // itself.
    EXPECT_EQ(g.track().counts[0], 1u);
    EXPECT_DOUBLE_EQ(GetTitleGain(g, album), 64.82);
    EXPECT_DOUBLE_EQ(GetAlbumGain(album), 64.82);
}

// Blocks span calls, and the first 10 samples of each call are filtered against the
// previous call's last 10: any split must give the same blocks.
TEST_F(LoudnessEngine, SplittingATrackIntoCallsChangesNothing) {
    const long rates[] = {44100, 22050, 8000};
    for (long rate : rates) {
        SCOPED_TRACE(rate);
        // The extra 123 samples leave a block open at the end: 44100 * 3 + 123 is 60 blocks of
        // 2205 and 123 samples over. The running sums of that open block can then be compared too.
        const auto l = signal(static_cast<std::size_t>(rate) * 3 + 123, 8000, 4);
        const auto r = signal(l.size(), 6000, 5);
        ASSERT_EQ(InitGainAnalysis(g, album, rate), 1);
        ASSERT_EQ(AnalyzeSamples(g, l.data(), r.data(), l.size(), 2), 1);
        // The histogram and the open block's sums must be copied before GetTitleGain, which ends
        // the track.
        const auto whole = g.track();
        const double wholeL = g.blockSquaresLeft(), wholeR = g.blockSquaresRight();
        const Float_t wholeGain = GetTitleGain(g, album);

        // The sizes lie below, at and above the 10 samples of filter history, and some calls cover
        // several blocks while others cover part of one.
        const std::vector<std::vector<std::size_t>> patterns = {
            {1}, {3, 9, 10, 11}, {7, 4000, 2, 1103, 5, 9999}, {2205, 1}, {10}};
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(::testing::PrintToString(pattern));
            ASSERT_EQ(InitGainAnalysis(g, album, rate), 1);
            std::size_t pos = 0, k = 0;
            while (pos < l.size()) {
                // The pattern repeats until the track is used up, and the last piece is cut to
                // what remains.
                const std::size_t n = std::min(pattern[k++ % pattern.size()], l.size() - pos);
                ASSERT_EQ(AnalyzeSamples(g, l.data() + pos, r.data() + pos, n, 2), 1);
                pos += n;
            }
            EXPECT_EQ(g.track(), whole);
            // The open block's sums may differ by one part in a million, while the block counts
            // and the gain must match exactly.
            EXPECT_NEAR(g.blockSquaresLeft(), wholeL, 1e-6 * wholeL);
            EXPECT_NEAR(g.blockSquaresRight(), wholeR, 1e-6 * wholeR);
            EXPECT_EQ(GetTitleGain(g, album), wholeGain);
        }
    }
}

TEST_F(LoudnessEngine, MonoIsTwoIdenticalChannels) {
    const auto m = signal(48000 * 2 + 77, 9000, 6);
    ASSERT_EQ(InitGainAnalysis(g, album, 48000), 1);
    // With one channel the right pointer may be null; with two channels a null right pointer is
    // refused.
    ASSERT_EQ(AnalyzeSamples(g, m.data(), nullptr, m.size(), 1), 1);
    const auto mono = g.track();
    const Float_t monoGain = GetTitleGain(g, album);

    ASSERT_EQ(InitGainAnalysis(g, album, 48000), 1);
    ASSERT_EQ(AnalyzeSamples(g, m.data(), m.data(), m.size(), 2), 1);
    EXPECT_EQ(g.track(), mono);
    EXPECT_EQ(GetTitleGain(g, album), monoGain);
}

// A new track starts from silence: nothing of the previous track's filter state remains.
TEST_F(LoudnessEngine, TracksAreIndependentAndTheAlbumSumsThem) {
    const auto a = signal(44100 * 2 + 999, 12000, 7);
    const auto b = signal(8000 * 3 + 17, 2000, 8);
    // The second track is first measured by itself, as the reference for measuring it after
    // another track at another rate.
    ASSERT_EQ(InitGainAnalysis(g, album, 8000), 1);
    ASSERT_EQ(AnalyzeSamples(g, b.data(), b.data(), b.size(), 2), 1);
    const auto alone = g.track();
    const Float_t aloneGain = GetTitleGain(g, album);

    ASSERT_EQ(InitGainAnalysis(g, album, 44100), 1);
    ASSERT_EQ(AnalyzeSamples(g, a.data(), a.data(), a.size(), 2), 1);
    const auto first = g.track();
    GetTitleGain(g, album);
    // ResetSampleFrequency changes the rate for the next track and keeps the album, whereas
    // InitGainAnalysis would empty it and lose the first track.
    ASSERT_EQ(ResetSampleFrequency(g, 8000), 1);
    ASSERT_EQ(AnalyzeSamples(g, b.data(), b.data(), b.size(), 2), 1);
    EXPECT_EQ(g.track(), alone);
    EXPECT_EQ(GetTitleGain(g, album), aloneGain);

    LoudnessHistogram sum;
    // The album is the sum of the tracks' counts bin by bin, so its gain comes from the pooled
    // blocks and not from averaging the track gains.
    for (std::size_t i = 0; i < sum.counts.size(); ++i) sum.counts[i] = first.counts[i] + alone.counts[i];
    EXPECT_EQ(album, sum);
    EXPECT_EQ(GetAlbumGain(album), sum.gain());

    // A new run forgets the album.
    ASSERT_EQ(InitGainAnalysis(g, album, 44100), 1);
    EXPECT_EQ(GetAlbumGain(album), GAIN_NOT_ENOUGH_SAMPLES);
}

// 1 - 0.95 in double is a little above 0.05, so a multiple of 20 blocks reaches one
// block further down than an exact 5 % would.
TEST_F(LoudnessEngine, PercentileCountsTheLoudestFivePercentRoundedUp) {
    // The rank is 5 % of the blocks, rounded up. 19 blocks give 0.95 and so rank 1; 20 give
    // slightly more than 1 and so rank 2; 100 give slightly more than 5 and so rank 6.
    const struct { int blocks; int rank; } cases[] = {
        {1, 1}, {19, 1}, {20, 2}, {21, 2}, {39, 2}, {40, 3}, {41, 3}, {60, 4}, {100, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        LoudnessHistogram h;
        // Each block gets a bin of its own, 7 apart, so a rank that is off by one gives a
        // different gain.
        for (int k = 0; k < c.blocks; ++k) h.counts[static_cast<std::size_t>(3000 + 7 * k)] = 1;
        // With 20 blocks and rank 2 the bin is 3000 + 7 * 18 = 3126, and the gain 64.82 - 31.26 =
        // 33.56.
        const int bin = 3000 + 7 * (c.blocks - c.rank);
        EXPECT_DOUBLE_EQ(h.gain(), 64.82 - bin / 100.0);
    }
    EXPECT_EQ(LoudnessHistogram{}.gain(), GAIN_NOT_ENOUGH_SAMPLES);
}

TEST_F(LoudnessEngine, TwentyBlocksOfRisingLevelTakeTheSecondLoudest) {
    ASSERT_EQ(InitGainAnalysis(g, album, 44100), 1);
    for (int k = 0; k < 20; ++k) {
        // Each block is 1 dB louder than the one before, from an amplitude of 500 up to about
        // 4456.
        const auto block = signal(2205, 500.0 * std::pow(10.0, k / 20.0), 9);
        ASSERT_EQ(AnalyzeSamples(g, block.data(), block.data(), block.size(), 2), 1);
    }
    std::vector<int> bins;
    // Walking down from the top bin and listing a bin once per block puts the loudest block first
    // and the second loudest at index 1.
    for (int i = HISTOGRAM_SLOTS - 1; i >= 0; --i)
        for (Uint32_t n = g.track().counts[static_cast<std::size_t>(i)]; n > 0; --n) bins.push_back(i);
    ASSERT_EQ(bins.size(), 20u);
    // The two loudest must lie in different bins, or the last check could not tell the second from
    // the first.
    ASSERT_GT(bins[0], bins[1]);
    EXPECT_DOUBLE_EQ(GetTitleGain(g, album), bins[1] / -100.0 + 64.82);
}

TEST_F(LoudnessEngine, UnsupportedRatesAreRefusedAndChangeNothing) {
    // Besides higher rates, the list has near misses of supported ones (44101 and 7999), zero and
    // negative values.
    const long rates[] = {96000, 88200, 44101, 0, -44100, 192000, 7999};
    // Before any initialisation the engine must refuse samples instead of crashing.
    for (long rate : rates) EXPECT_EQ(InitGainAnalysis(g, album, rate), 0) << rate;
    const auto s = signal(5000, 4000, 10);
    EXPECT_EQ(AnalyzeSamples(g, s.data(), s.data(), s.size(), 2), 0);

    ASSERT_EQ(InitGainAnalysis(g, album, 44100), 1);
    ASSERT_EQ(AnalyzeSamples(g, s.data(), s.data(), s.size(), 2), 1);
    GetTitleGain(g, album);
    // The same samples are fed again after the first track has ended, so both the album and the
    // current track hold blocks that a refused call could damage.
    ASSERT_EQ(AnalyzeSamples(g, s.data(), s.data(), s.size(), 2), 1);
    const auto track = g.track();
    const LoudnessHistogram albumBefore = album;
    for (long rate : rates) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(ResetSampleFrequency(g, rate), 0);
        // The rate has to be checked before anything is cleared, because a successful call would
        // empty the album.
        EXPECT_EQ(InitGainAnalysis(g, album, rate), 0);
        EXPECT_EQ(g.blockLength(), 2205);
        EXPECT_EQ(g.sampleRate(), 44100);
        EXPECT_EQ(g.track(), track);
        EXPECT_EQ(album, albumBefore);
    }
}

TEST_F(LoudnessEngine, BadChannelCountsAreRefusedWithoutTouchingState) {
    ASSERT_EQ(InitGainAnalysis(g, album, 32000), 1);
    const auto s = signal(2000, 4000, 11);
    // At 32000 Hz a block is 1600 samples, so 2000 leave one finished block and 400 samples in an
    // open one for the comparison.
    ASSERT_EQ(AnalyzeSamples(g, s.data(), s.data(), s.size(), 2), 1);
    const GainAnalysis before = g;
    for (int channels : {0, 3, -1, 6}) {
        SCOPED_TRACE(channels);
        // Both pointers are valid here, so the channel count alone is the reason for the refusal.
        EXPECT_EQ(AnalyzeSamples(g, s.data(), s.data(), s.size(), channels), 0);
        EXPECT_TRUE(g == before);
    }
    EXPECT_EQ(AnalyzeSamples(g, s.data(), nullptr, s.size(), 2), 0);
    // No samples is a valid request: it succeeds and leaves the state as it was.
    EXPECT_EQ(AnalyzeSamples(g, s.data(), s.data(), 0, 2), 1);
    EXPECT_TRUE(g == before);
}

}  // namespace
