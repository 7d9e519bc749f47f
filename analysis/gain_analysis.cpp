// ReplayGain analysis: equal-loudness filtering, 50 ms RMS blocks, 95th-percentile level.
#include "analysis/gain_analysis.h"

#include <cmath>
#include <cstring>

#include "analysis/gain_state.h"
#include "analysis/gain_tables.h"

GainAnalysisState gainAnalysis;

namespace {

constexpr double PINK_REF = 64.82;
constexpr double RMS_PERCENTILE = 0.95;
constexpr double RMS_WINDOW_TIME = 0.050;

GainAnalysisState& S = gainAnalysis;

// One output of each filter. Every output reads the 10 inputs and 10 outputs before it, so
// callers place a history in front of both arrays; prev is output[-1], passed in a register
// so that the next sample need not wait for it to go through memory. The terms are added
// strictly in storage order.
inline Float_t yuleAt(const Float_t* input, const Float_t* output, Float_t prev, const Float_t* kernel) {
    return input[0] * kernel[0] - prev * kernel[1] + input[-1] * kernel[2] - output[-2] * kernel[3] +
           input[-2] * kernel[4] - output[-3] * kernel[5] + input[-3] * kernel[6] - output[-4] * kernel[7] +
           input[-4] * kernel[8] - output[-5] * kernel[9] + input[-5] * kernel[10] -
           output[-6] * kernel[11] + input[-6] * kernel[12] - output[-7] * kernel[13] +
           input[-7] * kernel[14] - output[-8] * kernel[15] + input[-8] * kernel[16] -
           output[-9] * kernel[17] + input[-9] * kernel[18] - output[-10] * kernel[19] +
           input[-10] * kernel[20];
}

inline Float_t butterAt(const Float_t* input, const Float_t* output, Float_t prev, const Float_t* kernel) {
    return input[0] * kernel[0] - prev * kernel[1] + input[-1] * kernel[2] - output[-2] * kernel[3] +
           input[-2] * kernel[4];
}

// filterYule then filterButter of both channels, sample by sample. Each output is one long
// chain of dependent additions, but the four chains (two stages, two channels) do not depend
// on each other, so running them side by side lets the processor overlap them. Every value
// is computed exactly as by the stage-by-stage filters.
void filterBoth(const Float_t* __restrict inL, const Float_t* __restrict inR, Float_t* __restrict stepL,
                Float_t* __restrict stepR, Float_t* __restrict outL, Float_t* __restrict outR, long nSamples,
                const Float_t* __restrict yule, const Float_t* __restrict butter) {
    Float_t sl = stepL[-1], sr = stepR[-1], ol = outL[-1], orr = outR[-1];
    for (long n = 0; n < nSamples; ++n) {
        sl = yuleAt(inL + n, stepL + n, sl, yule);
        sr = yuleAt(inR + n, stepR + n, sr, yule);
        stepL[n] = sl;
        stepR[n] = sr;
        ol = butterAt(stepL + n, outL + n, ol, butter);
        orr = butterAt(stepR + n, outR + n, orr, butter);
        outL[n] = ol;
        outR[n] = orr;
    }
}

// Sum of squares, grouped as the reference accumulation does: singles for the remainder
// of 16, then one partial sum of 16 squares per step.
double sumOfSquares(double sum, const Float_t* p, long n) {
    for (long i = n % 16; i > 0; --i, ++p) sum += p[0] * p[0];
    for (long i = n / 16; i > 0; --i, p += 16) {
        sum += p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3] + p[4] * p[4] + p[5] * p[5] +
               p[6] * p[6] + p[7] * p[7] + p[8] * p[8] + p[9] * p[9] + p[10] * p[10] +
               p[11] * p[11] + p[12] * p[12] + p[13] * p[13] + p[14] * p[14] + p[15] * p[15];
    }
    return sum;
}

void clearHistory() {
    const std::size_t bytes = MAX_ORDER * sizeof(Float_t);
    std::memset(S.linprebuf, 0, bytes);
    std::memset(S.rinprebuf, 0, bytes);
    std::memset(S.lstepbuf, 0, bytes);
    std::memset(S.rstepbuf, 0, bytes);
    std::memset(S.loutbuf, 0, bytes);
    std::memset(S.routbuf, 0, bytes);
}

}  // namespace

void resetGainAnalysisState() { std::memset(&gainAnalysis, 0, sizeof gainAnalysis); }

int ResetSampleFrequency(long samplefreq) {
    clearHistory();
    int index = -1;
    for (int i = 0; i < GAIN_RATE_COUNT; ++i) {
        if (gainRates[i] == samplefreq) index = i;
    }
    if (index < 0) return 0;
    S.freqindex = index;
    S.sampleWindow = static_cast<long>(std::ceil(static_cast<double>(samplefreq) * RMS_WINDOW_TIME));
    S.lsum = 0.;
    S.rsum = 0.;
    S.totsamp = 0;
    std::memset(S.A, 0, sizeof S.A);
    return 1;
}

int InitGainAnalysis(long samplefreq) {
    if (ResetSampleFrequency(samplefreq) != 1) return 0;
    S.linpre = S.linprebuf + MAX_ORDER;
    S.rinpre = S.rinprebuf + MAX_ORDER;
    S.lstep = S.lstepbuf + MAX_ORDER;
    S.rstep = S.rstepbuf + MAX_ORDER;
    S.lout = S.loutbuf + MAX_ORDER;
    S.rout = S.routbuf + MAX_ORDER;
    std::memset(S.B, 0, sizeof S.B);
    return 1;
}

int AnalyzeSamples(const Float_t* left_samples, const Float_t* right_samples, std::size_t num_samples,
                   int num_channels) {
    if (num_samples == 0) return 1;
    if (num_channels == 1) right_samples = left_samples;
    else if (num_channels != 2) return 0;
    // Refuse rather than crash: missing input, or an engine that was never set up.
    if (left_samples == nullptr || right_samples == nullptr || S.linpre == nullptr || S.sampleWindow <= 0)
        return 0;

    const std::size_t head = num_samples < static_cast<std::size_t>(MAX_ORDER) ? num_samples : MAX_ORDER;
    std::memcpy(S.linpre, left_samples, head * sizeof(Float_t));
    std::memcpy(S.rinpre, right_samples, head * sizeof(Float_t));

    std::size_t batch = num_samples;
    std::size_t pos = 0;
    while (batch > 0) {
        long cur = static_cast<long>(batch < static_cast<std::size_t>(S.sampleWindow - S.totsamp)
                                         ? batch
                                         : static_cast<std::size_t>(S.sampleWindow - S.totsamp));
        const Float_t* curleft;
        const Float_t* curright;
        if (pos < static_cast<std::size_t>(MAX_ORDER)) {
            curleft = S.linpre + pos;
            curright = S.rinpre + pos;
            if (cur > MAX_ORDER - static_cast<long>(pos)) cur = MAX_ORDER - static_cast<long>(pos);
        } else {
            curleft = left_samples + pos;
            curright = right_samples + pos;
        }

        filterBoth(curleft, curright, S.lstep + S.totsamp, S.rstep + S.totsamp, S.lout + S.totsamp,
                   S.rout + S.totsamp, cur, ABYule[S.freqindex], ABButter[S.freqindex]);

        S.lsum = sumOfSquares(S.lsum, S.lout + S.totsamp, cur);
        S.rsum = sumOfSquares(S.rsum, S.rout + S.totsamp, cur);

        batch -= static_cast<std::size_t>(cur);
        pos += static_cast<std::size_t>(cur);
        S.totsamp += cur;

        if (S.totsamp == S.sampleWindow) {
            const double val = STEPS_per_dB * 10. *
                               std::log10((S.lsum + S.rsum) / S.totsamp * 0.5 + 1.e-37);
            // Truncation toward zero, limited to the histogram; NaN from non-finite input
            // counts as silence instead of an undefined conversion.
            Int32_t ival;
            if (!(val > 0.)) ival = 0;
            else if (val >= HISTOGRAM_SLOTS) ival = HISTOGRAM_SLOTS - 1;
            else ival = static_cast<Int32_t>(val);
            S.A[ival]++;
            S.lsum = S.rsum = 0.;
            const std::size_t bytes = MAX_ORDER * sizeof(Float_t);
            std::memmove(S.loutbuf, S.loutbuf + S.totsamp, bytes);
            std::memmove(S.routbuf, S.routbuf + S.totsamp, bytes);
            std::memmove(S.lstepbuf, S.lstepbuf + S.totsamp, bytes);
            std::memmove(S.rstepbuf, S.rstepbuf + S.totsamp, bytes);
            S.totsamp = 0;
        }
        if (S.totsamp > S.sampleWindow) return 0;  // cannot happen; the buffers end here
    }

    if (num_samples < static_cast<std::size_t>(MAX_ORDER)) {
        const std::size_t keep = MAX_ORDER - num_samples;
        std::memmove(S.linprebuf, S.linprebuf + num_samples, keep * sizeof(Float_t));
        std::memmove(S.rinprebuf, S.rinprebuf + num_samples, keep * sizeof(Float_t));
        std::memcpy(S.linprebuf + keep, left_samples, num_samples * sizeof(Float_t));
        std::memcpy(S.rinprebuf + keep, right_samples, num_samples * sizeof(Float_t));
    } else {
        std::memcpy(S.linprebuf, left_samples + num_samples - MAX_ORDER, MAX_ORDER * sizeof(Float_t));
        std::memcpy(S.rinprebuf, right_samples + num_samples - MAX_ORDER, MAX_ORDER * sizeof(Float_t));
    }
    return 1;
}

Float_t analyzeResult(const Uint32_t* Array, std::size_t len) {
    // 64-bit counts so that a histogram of more than 2^32 blocks cannot wrap to "empty".
    std::uint64_t elems = 0;
    for (std::size_t i = 0; i < len; ++i) elems += Array[i];
    if (elems == 0) return GAIN_NOT_ENOUGH_SAMPLES;

    // 1 - 0.95 in double is slightly above 0.05, so 20 blocks give 2, not 1.
    std::int64_t upper = static_cast<std::int64_t>(std::ceil(static_cast<double>(elems) * (1. - RMS_PERCENTILE)));
    std::size_t i = len;
    while (i-- > 0) {
        upper -= Array[i];
        if (upper <= 0) break;
    }
    return static_cast<Float_t>(static_cast<Float_t>(i) / -100.0 + PINK_REF);
}

Float_t GetTitleGain() {
    const Float_t retval = analyzeResult(S.A, HISTOGRAM_SLOTS);
    for (int i = 0; i < HISTOGRAM_SLOTS; ++i) {
        S.B[i] += S.A[i];
        S.A[i] = 0;
    }
    clearHistory();
    S.totsamp = 0;
    S.lsum = S.rsum = 0.;
    return retval;
}

Float_t GetAlbumGain() { return analyzeResult(S.B, HISTOGRAM_SLOTS); }
