#include "analysis/piped_analysis.h"

namespace {

// Samples per channel of a batch: large enough that handing over costs
// nothing beside the analysis, small enough that the ring stays small.
constexpr std::size_t kBatchSamples = 16384;
constexpr std::size_t kBatches = 4;

}  // namespace

PipedAnalysis::PipedAnalysis(GainAnalysis& gain)
    : gain_(gain), handoff_(kBatches, [this](Batch& b) { consume(b); }) {}

void PipedAnalysis::consume(Batch& batch) {
    const Float_t* l = batch.left.data();
    const Float_t* r = batch.right.data();
    for (const Piece& p : batch.pieces) {
        AnalyzeSamples(gain_, l, p.right ? r : nullptr, p.count, p.channels);
        l += p.count;
        r += p.count;
    }
}

void PipedAnalysis::analyze(const Float_t* left, const Float_t* right, std::size_t count, int channels) {
    if (!open_) {
        open_ = &handoff_.fill();
        open_->left.clear();
        open_->right.clear();
        open_->pieces.clear();
    }
    Batch& b = *open_;
    b.left.insert(b.left.end(), left, left + count);
    // Both columns keep the same length, so that every piece starts at one offset in each.
    const bool two = channels == 2 && right;
    if (two)
        b.right.insert(b.right.end(), right, right + count);
    else
        b.right.resize(b.right.size() + count);
    b.pieces.push_back({count, channels, two});
    if (b.left.size() >= kBatchSamples) pass();
}

void PipedAnalysis::pass() {
    open_ = nullptr;
    handoff_.pass();
}

void PipedAnalysis::finish() {
    if (open_) pass();
    handoff_.finish();
}
