#include "analysis/true_peak.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/vectorclones.h"

// The vectors below are handed only to functions that are inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr unsigned kTaps = 49;
constexpr std::size_t kBlock = 1024;  // frames of one channel filtered at a time
constexpr unsigned kMaxLength = 25;   // taps of one phase, at most (the twice oversampling's)

}  // namespace

// The phases of the oversampling filter but the one that only delays the
// signal (whose outputs are the samples, counted as samples): the output of
// phase p for sample n is the sum over t of coeff[p][t] * x[n - t], summed in
// the order of t. The taps libebur128 leaves out are zeros here, which add
// nothing to a sum.
struct TruePeakMeter::Filter {
    unsigned phases = 0;
    unsigned length = 0;  // taps of each phase; also the history a phase reads
    double coeff[3][kMaxLength] = {};

    explicit Filter(unsigned factor) {
        constexpr double kPi = 3.14159265358979323846;
        double taps[4][kMaxLength] = {};
        unsigned count[4] = {};
        for (unsigned j = 0; j < kTaps; ++j) {
            const double m = double(j) - double(kTaps - 1) / 2.0;
            double c = 1.0;
            if (std::fabs(m) > 1e-6) c = std::sin(m * kPi / factor) / (m * kPi / factor);
            c *= 0.5 * (1 - std::cos(2 * kPi * j / (kTaps - 1)));
            if (std::fabs(c) <= 1e-6 || j / factor >= kMaxLength) continue;
            taps[j % factor][j / factor] = c;
            ++count[j % factor];
            length = std::max(length, j / factor + 1);
        }
        for (unsigned f = 0; f < factor; ++f) {
            if (count[f] == 1 && std::count(taps[f], taps[f] + kMaxLength, 1.0) == 1) continue;
            std::copy(taps[f], taps[f] + kMaxLength, coeff[phases++]);
        }
    }
};

namespace {

const TruePeakMeter::Filter* filterFor(unsigned long hz) {
    static const TruePeakMeter::Filter four(4), two(2), one(1);
    if (hz < 96000) return &four;
    if (hz < 192000) return &two;
    return &one;
}

// Four lanes of doubles: two SSE2 registers, or one AVX2 register in the
// build for AVX2.
using V4 = double __attribute__((vector_size(32)));
using M4 = long long __attribute__((vector_size(32)));

inline V4 load(const double* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline V4 vabs(const V4& v) { return V4(M4(v) & ~M4(V4{-0.0, -0.0, -0.0, -0.0})); }
inline V4 vmax(const V4& a, const V4& b) { return a < b ? b : a; }

// The largest of the n samples at x and of the outputs of P phases of L taps
// for them (x[-L + 1] .. x[-1] are the samples before them), or top if larger.
// Eight outputs of each phase are summed side by side, each tap by tap in the
// filter's order, as the scalar loop for the last few does.
template <unsigned P, unsigned L>
[[gnu::always_inline]] inline double phasesPeak(const double* x, std::size_t n, const double (*coeff)[kMaxLength],
                                                double top) {
    V4 best = {top, top, top, top};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        V4 acc[P ? P : 1][2] = {};
        for (unsigned t = 0; t < L; ++t) {
            const V4 in0 = load(x + k - t), in1 = load(x + k + 4 - t);
            for (unsigned p = 0; p < P; ++p) {
                const double c = coeff[p][t];
                acc[p][0] += in0 * c;
                acc[p][1] += in1 * c;
            }
        }
        best = vmax(best, vmax(vabs(load(x + k)), vabs(load(x + k + 4))));
        for (unsigned p = 0; p < P; ++p) best = vmax(best, vmax(vabs(acc[p][0]), vabs(acc[p][1])));
    }
    for (int lane = 0; lane < 4; ++lane) top = std::max(top, best[lane]);
    for (; k < n; ++k) {
        top = std::max(top, std::fabs(x[k]));
        for (unsigned p = 0; p < P; ++p) {
            double acc = 0.0;
            for (unsigned t = 0; t < L; ++t) acc += x[std::ptrdiff_t(k) - std::ptrdiff_t(t)] * coeff[p][t];
            top = std::max(top, std::fabs(acc));
        }
    }
    return top;
}

QUELMOR_AVX2_CLONES_FLATTEN
double blockPeak(const double* x, std::size_t n, const TruePeakMeter::Filter& filter) {
    if (filter.phases == 3 && filter.length == 12) return phasesPeak<3, 12>(x, n, filter.coeff, 0.0);
    if (filter.phases == 1 && filter.length == 24) return phasesPeak<1, 24>(x, n, filter.coeff, 0.0);
    return phasesPeak<0, 0>(x, n, filter.coeff, 0.0);
}

}  // namespace

bool TruePeakMeter::start(unsigned channels, unsigned long hz) {
    release();
    peaks_.assign(channels, 0.0);
    channels_ = channels;
    filter_ = nullptr;
    if (channels == 0 || hz == 0) return false;
    filter_ = filterFor(hz);
    lines_.assign(channels, std::vector<double>(filter_->length + kBlock, 0.0));
    return true;
}

void TruePeakMeter::addInterleaved(const float* frames, std::size_t count) {
    if (!filter_ || lines_.empty()) return;
    // The history: the samples before the block a phase reads.
    const std::size_t h = filter_->length;
    for (std::size_t at = 0; at < count; at += kBlock) {
        const std::size_t n = std::min(kBlock, count - at);
        for (unsigned c = 0; c < channels_; ++c) {
            double* line = lines_[c].data();
            const float* in = frames + at * channels_ + c;
            for (std::size_t k = 0; k < n; ++k) line[h + k] = in[k * channels_];
            // The outputs are single precision, as libebur128's; rounding keeps
            // their order, so the largest output is the largest sum rounded.
            const double top = blockPeak(line + h, n, *filter_);
            peaks_[c] = std::max(peaks_[c], double(static_cast<float>(top)));
            std::copy(line + n, line + n + h, line);
        }
    }
}

double TruePeakMeter::peak(unsigned channel) const { return channel < peaks_.size() ? peaks_[channel] : 0.0; }

double TruePeakMeter::peak() const {
    double top = 0.0;
    for (double p : peaks_) top = std::max(top, p);
    return top;
}

void TruePeakMeter::release() {
    lines_.clear();
    lines_.shrink_to_fit();
}
