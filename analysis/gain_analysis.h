// ReplayGain loudness analysis: feed a track's samples, read the track and album gain.
//
// All state lives in objects the caller owns: a GainAnalysis measures one track at a
// time, and a LoudnessHistogram holds the level counts of a track or of an album. The
// objects share nothing but the constant filter tables, so separate objects may be fed
// in separate threads, and an album made by adding up the tracks' histograms gives
// the same figure whatever order or thread the tracks were measured in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/sample.h"

using Uint32_t = std::uint32_t;
using Int32_t = std::int32_t;

// What the gain queries return when not one complete 50 ms block was analysed.
inline constexpr Float_t GAIN_NOT_ENOUGH_SAMPLES = -24601.0;

inline constexpr long MAX_ORDER = 10;            // history each filter reads before a sample
inline constexpr long MAX_SAMP_FREQ = 48000;
inline constexpr long MAX_SAMPLES_PER_WINDOW = MAX_SAMP_FREQ / 20 + 1;  // one 50 ms block
inline constexpr int STEPS_per_dB = 100;
inline constexpr int MAX_dB = 120;
inline constexpr int HISTOGRAM_SLOTS = STEPS_per_dB * MAX_dB;

// Blocks per 0.01 dB step of block level, from 0 to 120 dB.
struct LoudnessHistogram {
    std::array<Uint32_t, HISTOGRAM_SLOTS> counts{};

    // Bin-wise sum: the album of two sets of tracks.
    void add(const LoudnessHistogram& other);
    // Gain in dB at the 95th percentile of block level, or GAIN_NOT_ENOUGH_SAMPLES
    // when the histogram is empty.
    Float_t gain() const;

    bool operator==(const LoudnessHistogram&) const = default;
};

// The analysis of one track at a time: the equal-loudness filters' history, the
// unfinished 50 ms block and the track's histogram. A new object has no rate and
// refuses samples until setSampleFrequency succeeds. Copies are independent.
class GainAnalysis {
public:
    // Starts a track at samplefreq Hz: the filter history, the unfinished block and
    // the track histogram are cleared. False for an unsupported rate, in which case
    // only the filter history is cleared and the rate stays as it was.
    bool setSampleFrequency(long samplefreq);
    // Feeds num_samples samples per channel on the 16-bit scale; with one channel the
    // left samples serve for both. False, with nothing changed, for a channel count
    // other than 1 or 2, a missing array, or an object that has no rate yet.
    bool analyze(const Float_t* left_samples, const Float_t* right_samples, std::size_t num_samples,
                 int num_channels);
    // Ends the track: its gain; its histogram is added to album, and the next track
    // starts at the same rate (the unfinished block is dropped).
    Float_t finishTrack(LoudnessHistogram& album);

    // The blocks of the track so far.
    const LoudnessHistogram& track() const { return A; }
    // The rate in Hz, 0 before the first successful setSampleFrequency.
    long sampleRate() const;
    // Samples per channel in a block (0 without a rate), and how many of them the
    // unfinished block holds.
    long blockLength() const { return sampleWindow; }
    long blockFill() const { return totsamp; }
    // The sums of squares of the filtered samples in the unfinished block.
    double blockSquaresLeft() const { return lsum; }
    double blockSquaresRight() const { return rsum; }

    bool operator==(const GainAnalysis&) const = default;

private:
    void clearHistory();

    LoudnessHistogram A;  // the track's blocks
    // Each buffer keeps MAX_ORDER samples of history in front of what it holds.
    Float_t linprebuf[MAX_ORDER * 2]{};
    Float_t rinprebuf[MAX_ORDER * 2]{};
    Float_t lstepbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER]{};
    Float_t rstepbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER]{};
    Float_t loutbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER]{};
    Float_t routbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER]{};
    long sampleWindow = 0;
    long totsamp = 0;
    double lsum = 0.;
    double rsum = 0.;
    int freqindex = 0;
};

// The engine's entry points, over objects the caller owns.

// Starts a new album at samplefreq Hz: the track is started as by ResetSampleFrequency
// and album is cleared. 1 on success, 0 for an unsupported rate (album untouched).
int InitGainAnalysis(GainAnalysis& analysis, LoudnessHistogram& album, long samplefreq);
// Switches to another rate between tracks; the album is not involved. 1 on success,
// 0 if unsupported.
inline int ResetSampleFrequency(GainAnalysis& analysis, long samplefreq) {
    return analysis.setSampleFrequency(samplefreq) ? 1 : 0;
}
// 1 on success, 0 on error (state unchanged).
inline int AnalyzeSamples(GainAnalysis& analysis, const Float_t* left_samples, const Float_t* right_samples,
                          std::size_t num_samples, int num_channels) {
    return analysis.analyze(left_samples, right_samples, num_samples, num_channels) ? 1 : 0;
}
// The current track's gain in dB; adds the track to album and starts the next track.
inline Float_t GetTitleGain(GainAnalysis& analysis, LoudnessHistogram& album) { return analysis.finishTrack(album); }
// The gain in dB over every track added to album since InitGainAnalysis cleared it.
inline Float_t GetAlbumGain(const LoudnessHistogram& album) { return album.gain(); }
