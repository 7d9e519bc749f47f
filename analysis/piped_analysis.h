// One track's loudness analysed on a second thread, beside the decoding on
// the first: the samples handed in are copied, in batches, and given to the
// analysis there in the same order and the same pieces as on one thread,
// so the results are the same to the bit.
#pragma once

#include <cstddef>
#include <vector>

#include "analysis/gain_analysis.h"
#include "base/handoff.h"
#include "base/sample.h"

class PipedAnalysis {
public:
    // `gain` is analysed on the second thread until finish() returns; the
    // caller does not touch it before.
    explicit PipedAnalysis(GainAnalysis& gain);
    PipedAnalysis(const PipedAnalysis&) = delete;
    PipedAnalysis& operator=(const PipedAnalysis&) = delete;

    // As AnalyzeSamples: `count` samples per channel, right unused for one channel.
    void analyze(const Float_t* left, const Float_t* right, std::size_t count, int channels);
    // Waits until everything handed in is analysed.
    void finish();

private:
    struct Piece {
        std::size_t count;
        int channels;
        bool right;  // a right column was handed in
    };
    struct Batch {
        std::vector<Float_t> left, right;
        std::vector<Piece> pieces;
    };
    void consume(Batch& batch);
    void pass();

    GainAnalysis& gain_;
    Handoff<Batch> handoff_;
    Batch* open_ = nullptr;  // the batch being filled, null when none is
};
