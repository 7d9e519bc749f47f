// Two loudness analyses at once in two threads, each in its own object, against one
// object fed every track in turn: the same figures to the bit, and an album made by
// adding up the tracks' histograms equal to the album of the serial run. And one
// track analysed on a second thread beside the thread that hands in its samples
// ends in the same state as when it is analysed where the samples are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <latch>
#include <thread>
#include <vector>

#include "analysis/gain_analysis.h"
#include "analysis/piped_analysis.h"

namespace {

struct Track {
    long rate;
    int channels;
    std::size_t chunk;  // samples per channel and AnalyzeSamples call
    std::vector<Float_t> left, right;
};

// Reproducible noise plus a tone, on the 16-bit scale.
std::vector<Float_t> signal(std::size_t n, double amplitude, unsigned seed) {
    std::vector<Float_t> v(n);
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 2.0;
        v[i] = std::round(amplitude * (0.6 * noise + 0.4 * std::sin(0.01 * static_cast<double>(seed) * i)));
    }
    return v;
}

Track makeTrack(long rate, int channels, std::size_t chunk, double seconds, double amplitude, unsigned seed) {
    const auto n = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    Track t{rate, channels, chunk, signal(n, amplitude, seed), {}};
    if (channels == 2) t.right = signal(n, amplitude * 0.7, seed + 100);
    return t;
}

void feed(GainAnalysis& g, const Track& t) {
    for (std::size_t pos = 0; pos < t.left.size(); pos += t.chunk) {
        const std::size_t n = std::min(t.chunk, t.left.size() - pos);
        const Float_t* right = t.channels == 2 ? t.right.data() + pos : nullptr;
        ASSERT_EQ(AnalyzeSamples(g, t.left.data() + pos, right, n, t.channels), 1);
    }
}

// What one object makes of some tracks measured one after the other, each track's
// histogram kept apart, as a run that measures files in parallel would keep them.
struct Measured {
    std::vector<Float_t> titles;
    std::vector<LoudnessHistogram> histograms;
};

void measureInTurn(const std::vector<const Track*>& tracks, Measured& out) {
    GainAnalysis g;
    for (const Track* t : tracks) {
        LoudnessHistogram h;
        ASSERT_EQ(InitGainAnalysis(g, h, t->rate), 1);
        feed(g, *t);
        out.titles.push_back(GetTitleGain(g, h));
        out.histograms.push_back(h);
    }
}

TEST(GainAnalysisThreads, TwoThreadsMeasureAsOneObjectDoesInTurn) {
    const std::vector<Track> tracks = {
        makeTrack(44100, 2, 1152, 20.0, 9000, 1), makeTrack(48000, 2, 1024, 18.0, 3000, 2),
        makeTrack(22050, 1, 576, 25.0, 14000, 3), makeTrack(8000, 2, 333, 30.0, 700, 4)};

    // The program's way: one object and one album for the whole run.
    GainAnalysis serial;
    LoudnessHistogram album;
    std::vector<Float_t> serialTitles;
    ASSERT_EQ(InitGainAnalysis(serial, album, tracks[0].rate), 1);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (i > 0 && tracks[i].rate != tracks[i - 1].rate) {
            ASSERT_EQ(ResetSampleFrequency(serial, tracks[i].rate), 1);
        }
        feed(serial, tracks[i]);
        serialTitles.push_back(GetTitleGain(serial, album));
    }
    const Float_t serialAlbum = GetAlbumGain(album);
    for (Float_t t : serialTitles) ASSERT_NE(t, GAIN_NOT_ENOUGH_SAMPLES);

    // Tracks 0 and 2 in one thread, 1 and 3 in the other, started together.
    Measured even, odd;
    std::latch start(2);
    std::thread a([&] {
        start.arrive_and_wait();
        measureInTurn({&tracks[0], &tracks[2]}, even);
    });
    std::thread b([&] {
        start.arrive_and_wait();
        measureInTurn({&tracks[1], &tracks[3]}, odd);
    });
    a.join();
    b.join();
    ASSERT_EQ(even.titles.size(), 2u);
    ASSERT_EQ(odd.titles.size(), 2u);

    EXPECT_EQ(even.titles[0], serialTitles[0]);
    EXPECT_EQ(odd.titles[0], serialTitles[1]);
    EXPECT_EQ(even.titles[1], serialTitles[2]);
    EXPECT_EQ(odd.titles[1], serialTitles[3]);

    // The album from the per-track histograms, added in an order other than the run's.
    LoudnessHistogram sum;
    for (const Measured* m : {&odd, &even})
        for (const LoudnessHistogram& h : m->histograms) sum.add(h);
    EXPECT_TRUE(sum == album);
    EXPECT_EQ(sum.gain(), serialAlbum);
}

TEST(GainAnalysisThreads, AnalysisBesideTheDecodingEndsInTheSameState) {
    // Pieces as decoders hand them out: a frame, a short or empty one, and
    // long ones that fill several of the second thread's batches at once.
    const struct {
        long rate;
        int channels;
        std::size_t chunk;
    } cases[] = {{44100, 2, 1152}, {24000, 1, 576}, {48000, 2, 1}, {32000, 2, 70001}, {8000, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, chunk " + std::to_string(c.chunk));
        Track t = makeTrack(c.rate, c.channels, c.chunk ? c.chunk : 1000, 12.0, 8000, unsigned(c.rate));
        GainAnalysis here, beside;
        ASSERT_TRUE(here.setSampleFrequency(c.rate));
        ASSERT_TRUE(beside.setSampleFrequency(c.rate));
        {
            PipedAnalysis piped(beside);
            for (std::size_t pos = 0, k = 0; pos < t.left.size(); ++k) {
                // Every fifth piece is empty when the case says so.
                const std::size_t n = c.chunk == 0 && k % 5 == 0 ? 0 : std::min(t.chunk, t.left.size() - pos);
                const Float_t* right = c.channels == 2 ? t.right.data() + pos : nullptr;
                AnalyzeSamples(here, t.left.data() + pos, right, n, c.channels);
                piped.analyze(t.left.data() + pos, right, n, c.channels);
                pos += n;
            }
            piped.finish();
        }
        EXPECT_TRUE(beside == here);
        LoudnessHistogram a, b;
        EXPECT_EQ(beside.finishTrack(a), here.finishTrack(b));
        EXPECT_TRUE(a == b);
    }
}

}  // namespace
