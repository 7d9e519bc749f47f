// The true peak of BS.1770 (Annex 2): the largest magnitude of a signal
// oversampled four times (twice from 96 kHz, not at all from 192 kHz) by a
// polyphase lowpass filter, never below the largest sample.
//
// The filter is libebur128's: 49 taps of a sinc windowed by a Hann window,
// the taps of magnitude below 1e-6 left out. Each output is summed in
// double precision tap by tap in the same order and rounded to single
// precision as libebur128 rounds it, so the peaks are the same numbers; the
// outputs of consecutive samples are summed side by side in vector lanes.
//
// A TruePeakMeter is the state of one track; several may be fed in separate
// threads (they share only the constant filter tables).
#pragma once

#include <cstddef>
#include <vector>

class TruePeakMeter {
public:
    // Starts a track of `channels` interleaved channels at hz; false for no
    // channels or no rate.
    bool start(unsigned channels, unsigned long hz);
    // Interleaved frames, full scale 1.0.
    void addInterleaved(const float* frames, std::size_t count);
    // The true peak of one channel so far, full scale 1.0; 0 before any samples.
    double peak(unsigned channel) const;
    // The largest true peak of all channels.
    double peak() const;
    // Frees the buffers; the peaks stay.
    void release();

    struct Filter;

private:
    const Filter* filter_ = nullptr;
    unsigned channels_ = 0;
    // Per channel: the filter's history (the last samples of the previous
    // call) followed by room for one block of the channel's samples.
    std::vector<std::vector<double>> lines_;
    std::vector<double> peaks_;
};
