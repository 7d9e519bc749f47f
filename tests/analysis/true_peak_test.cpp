// Our true-peak interpolator against libebur128's, which it replaces: the
// same peaks within a millionth on signals whose peaks fall between samples,
// at each oversampling factor, across the meter's block boundaries and at
// the end of the track, where only the samples themselves are seen.
#include <gtest/gtest.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/r128_loudness.h"
#include "analysis/true_peak.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Signal {
    const char* name;
    unsigned channels;
    std::vector<float> frames;  // interleaved
};

// Full-scale noise, a tone at a quarter of the rate between its crests, a
// clipped tone, lone pulses, and a track that ends on a crest.
std::vector<Signal> signals() {
    std::vector<Signal> out;
    std::mt19937 gen(32);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const std::size_t n = 20000;
    Signal white{"noise", 2, std::vector<float>(2 * n)};
    for (float& s : white.frames) s = noise(gen);
    out.push_back(white);
    Signal quarter{"quarter-rate tone", 1, std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) quarter.frames[i] = float(0.7 * std::sin(2 * kPi * double(i) / 4 + kPi / 4));
    out.push_back(quarter);
    Signal clipped{"clipped tone", 1, std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i)
        clipped.frames[i] = float(std::clamp(1.5 * std::sin(2 * kPi * 3001.0 * double(i) / 44100), -1.0, 1.0));
    out.push_back(clipped);
    Signal pulses{"pulses", 6, std::vector<float>(6 * n, 0.0f)};
    for (std::size_t i = 0; i < n; i += 997) pulses.frames[6 * i + i % 6] = (i % 2 ? -0.9f : 0.6f) + float(i) * 1e-6f;
    out.push_back(pulses);
    Signal ending{"ends on a crest", 2, std::vector<float>(2 * n, 0.0f)};
    for (std::size_t i = n - 3; i < n; ++i) ending.frames[2 * i] = ending.frames[2 * i + 1] = 0.8f;
    out.push_back(ending);
    return out;
}

// Feeds the frames in pieces of these sizes, in turn.
template <typename Feed>
void inPieces(const Signal& s, Feed feed) {
    const std::size_t pieces[] = {1, 7, 511, 512, 513, 4000, 3};
    const std::size_t total = s.frames.size() / s.channels;
    for (std::size_t at = 0, i = 0; at < total; ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], total - at);
        feed(s.frames.data() + at * s.channels, n);
        at += n;
    }
}

}  // namespace

TEST(TruePeak, AgreesWithLibebur128) {
    for (unsigned long hz : {44100ul, 48000ul, 88200ul, 96000ul, 176400ul, 192000ul})
        for (const Signal& s : signals()) {
            ebur128_state* st = ebur128_init(s.channels, hz, EBUR128_MODE_TRUE_PEAK);
            ASSERT_NE(st, nullptr);
            TruePeakMeter ours;
            ASSERT_TRUE(ours.start(s.channels, hz));
            inPieces(s, [&](const float* f, std::size_t n) {
                ASSERT_EQ(ebur128_add_frames_float(st, f, n), EBUR128_SUCCESS);
                ours.addInterleaved(f, n);
            });
            double top = 0.0;
            for (unsigned c = 0; c < s.channels; ++c) {
                double theirs = 0.0;
                ASSERT_EQ(ebur128_true_peak(st, c, &theirs), EBUR128_SUCCESS);
                EXPECT_NEAR(ours.peak(c), theirs, 1e-6 * theirs) << s.name << " at " << hz << " Hz, channel " << c;
                top = std::max(top, theirs);
            }
            EXPECT_NEAR(ours.peak(), top, 1e-6 * top) << s.name << " at " << hz << " Hz";
            ebur128_destroy(&st);
        }
}

// Through R128Loudness, which feeds the meter beside libebur128's loudness:
// the peak of every channel counts, the LFE's too, the measured loudness
// stays, and a finished track keeps its peak.
TEST(TruePeak, R128LoudnessPeakOfAllChannels) {
    const Signal pulses = signals()[3];
    R128Loudness both(true, true), peakOnly(false, true);
    ASSERT_TRUE(both.start(6, 48000, ChannelOrder::CentreFirst));
    ASSERT_TRUE(peakOnly.start(6, 48000, ChannelOrder::CentreFirst));
    std::vector<double> frames(pulses.frames.begin(), pulses.frames.end());
    ASSERT_TRUE(both.addInterleaved(frames.data(), frames.size() / 6));
    ASSERT_TRUE(peakOnly.addInterleaved(frames.data(), frames.size() / 6));
    TruePeakMeter alone;
    ASSERT_TRUE(alone.start(6, 48000));
    alone.addInterleaved(pulses.frames.data(), pulses.frames.size() / 6);
    EXPECT_GT(alone.peak(5), 0.85);
    EXPECT_EQ(both.truePeak(), alone.peak());
    EXPECT_EQ(peakOnly.truePeak(), alone.peak());
    EXPECT_TRUE(std::isfinite(both.integrated()));
    both.finish();
    EXPECT_EQ(both.truePeak(), alone.peak());
    TruePeakMeter none;
    EXPECT_FALSE(none.start(0, 48000));
    EXPECT_EQ(none.peak(), 0.0);
}
