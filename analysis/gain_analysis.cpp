// ReplayGain analysis: equal-loudness filtering, 50 ms RMS blocks, 95th-percentile level.
#include "analysis/gain_analysis.h"

#include <cmath>
#include <cstring>

#include "analysis/gain_tables.h"

namespace {

constexpr double PINK_REF = 64.82;
constexpr double RMS_PERCENTILE = 0.95;
constexpr double RMS_WINDOW_TIME = 0.050;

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

}  // namespace

void GainAnalysis::clearHistory() {
    const std::size_t bytes = MAX_ORDER * sizeof(Float_t);
    std::memset(linprebuf, 0, bytes);
    std::memset(rinprebuf, 0, bytes);
    std::memset(lstepbuf, 0, bytes);
    std::memset(rstepbuf, 0, bytes);
    std::memset(loutbuf, 0, bytes);
    std::memset(routbuf, 0, bytes);
}

bool GainAnalysis::setSampleFrequency(long samplefreq) {
    clearHistory();
    int index = -1;
    for (int i = 0; i < GAIN_RATE_COUNT; ++i) {
        if (gainRates[i] == samplefreq) index = i;
    }
    if (index < 0) return false;
    freqindex = index;
    sampleWindow = static_cast<long>(std::ceil(static_cast<double>(samplefreq) * RMS_WINDOW_TIME));
    lsum = 0.;
    rsum = 0.;
    totsamp = 0;
    A.counts.fill(0);
    return true;
}

long GainAnalysis::sampleRate() const { return sampleWindow > 0 ? gainRates[freqindex] : 0; }

bool GainAnalysis::analyze(const Float_t* left_samples, const Float_t* right_samples, std::size_t num_samples,
                           int num_channels) {
    if (num_samples == 0) return true;
    if (num_channels == 1) right_samples = left_samples;
    else if (num_channels != 2) return false;
    // Refuse rather than crash: missing input, or an object that has no rate yet.
    if (left_samples == nullptr || right_samples == nullptr || sampleWindow <= 0) return false;

    Float_t* const linpre = linprebuf + MAX_ORDER;
    Float_t* const rinpre = rinprebuf + MAX_ORDER;
    Float_t* const lstep = lstepbuf + MAX_ORDER;
    Float_t* const rstep = rstepbuf + MAX_ORDER;
    Float_t* const lout = loutbuf + MAX_ORDER;
    Float_t* const rout = routbuf + MAX_ORDER;

    const std::size_t head = num_samples < static_cast<std::size_t>(MAX_ORDER) ? num_samples : MAX_ORDER;
    std::memcpy(linpre, left_samples, head * sizeof(Float_t));
    std::memcpy(rinpre, right_samples, head * sizeof(Float_t));

    std::size_t batch = num_samples;
    std::size_t pos = 0;
    while (batch > 0) {
        long cur = static_cast<long>(batch < static_cast<std::size_t>(sampleWindow - totsamp)
                                         ? batch
                                         : static_cast<std::size_t>(sampleWindow - totsamp));
        const Float_t* curleft;
        const Float_t* curright;
        if (pos < static_cast<std::size_t>(MAX_ORDER)) {
            curleft = linpre + pos;
            curright = rinpre + pos;
            if (cur > MAX_ORDER - static_cast<long>(pos)) cur = MAX_ORDER - static_cast<long>(pos);
        } else {
            curleft = left_samples + pos;
            curright = right_samples + pos;
        }

        filterBoth(curleft, curright, lstep + totsamp, rstep + totsamp, lout + totsamp, rout + totsamp, cur,
                   ABYule[freqindex], ABButter[freqindex]);

        lsum = sumOfSquares(lsum, lout + totsamp, cur);
        rsum = sumOfSquares(rsum, rout + totsamp, cur);

        batch -= static_cast<std::size_t>(cur);
        pos += static_cast<std::size_t>(cur);
        totsamp += cur;

        if (totsamp == sampleWindow) {
            const double val = STEPS_per_dB * 10. * std::log10((lsum + rsum) / totsamp * 0.5 + 1.e-37);
            // Truncation toward zero, limited to the histogram; NaN from non-finite input
            // counts as silence instead of an undefined conversion.
            Int32_t ival;
            if (!(val > 0.)) ival = 0;
            else if (val >= HISTOGRAM_SLOTS) ival = HISTOGRAM_SLOTS - 1;
            else ival = static_cast<Int32_t>(val);
            A.counts[static_cast<std::size_t>(ival)]++;
            lsum = rsum = 0.;
            const std::size_t bytes = MAX_ORDER * sizeof(Float_t);
            std::memmove(loutbuf, loutbuf + totsamp, bytes);
            std::memmove(routbuf, routbuf + totsamp, bytes);
            std::memmove(lstepbuf, lstepbuf + totsamp, bytes);
            std::memmove(rstepbuf, rstepbuf + totsamp, bytes);
            totsamp = 0;
        }
        if (totsamp > sampleWindow) return false;  // cannot happen; the buffers end here
    }

    if (num_samples < static_cast<std::size_t>(MAX_ORDER)) {
        const std::size_t keep = MAX_ORDER - num_samples;
        std::memmove(linprebuf, linprebuf + num_samples, keep * sizeof(Float_t));
        std::memmove(rinprebuf, rinprebuf + num_samples, keep * sizeof(Float_t));
        std::memcpy(linprebuf + keep, left_samples, num_samples * sizeof(Float_t));
        std::memcpy(rinprebuf + keep, right_samples, num_samples * sizeof(Float_t));
    } else {
        std::memcpy(linprebuf, left_samples + num_samples - MAX_ORDER, MAX_ORDER * sizeof(Float_t));
        std::memcpy(rinprebuf, right_samples + num_samples - MAX_ORDER, MAX_ORDER * sizeof(Float_t));
    }
    return true;
}

Float_t GainAnalysis::finishTrack(LoudnessHistogram& album) {
    const Float_t retval = A.gain();
    album.add(A);
    A.counts.fill(0);
    clearHistory();
    totsamp = 0;
    lsum = rsum = 0.;
    return retval;
}

void LoudnessHistogram::add(const LoudnessHistogram& other) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
}

Float_t LoudnessHistogram::gain() const {
    // 64-bit counts so that a histogram of more than 2^32 blocks cannot wrap to "empty".
    std::uint64_t elems = 0;
    for (const Uint32_t n : counts) elems += n;
    if (elems == 0) return GAIN_NOT_ENOUGH_SAMPLES;

    // 1 - 0.95 in double is slightly above 0.05, so 20 blocks give 2, not 1.
    std::int64_t upper = static_cast<std::int64_t>(std::ceil(static_cast<double>(elems) * (1. - RMS_PERCENTILE)));
    std::size_t i = counts.size();
    while (i-- > 0) {
        upper -= counts[i];
        if (upper <= 0) break;
    }
    return static_cast<Float_t>(static_cast<Float_t>(i) / -100.0 + PINK_REF);
}

int InitGainAnalysis(GainAnalysis& analysis, LoudnessHistogram& album, long samplefreq) {
    if (!analysis.setSampleFrequency(samplefreq)) return 0;
    album.counts.fill(0);
    return 1;
}
