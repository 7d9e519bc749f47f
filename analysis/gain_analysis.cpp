// ReplayGain analysis: equal-loudness filtering, 50 ms RMS blocks, 95th-percentile level.
#include "analysis/gain_analysis.h"

#include <cmath>
#include <cstring>

#include "analysis/gain_tables.h"

namespace {

constexpr double PINK_REF = 64.82;
constexpr double RMS_PERCENTILE = 0.95;
constexpr double RMS_WINDOW_TIME = 0.050;

// Both channels side by side in one vector register: every operation below
// works on the left and the right sample at once. A Quad holds two such
// pairs, the same channels at two successive samples.
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
// Samples k and k + 1 of a pair array, read as one Quad.
typedef double QuadAt __attribute__((vector_size(32), aligned(8), may_alias));
#define TWO(p) (*reinterpret_cast<const QuadAt*>(p))

inline Pair both(double v) { return Pair{v, v}; }

// Samples filtered per pass; the filters' history goes in front of each pass.
constexpr long PASS = 256;

// The running sums of squares of both channels' filtered samples.
struct Squares {
    double left, right;
};

// filterYule then filterButter of both channels, and the sums of squares of
// the results, in passes of interleaved pairs. Each Yule output is
//   (the input terms, added in a tree, minus the output terms from the
//   oldest to output[-3]) - output[-2] * a2 - output[-1] * a1,
// so that a sample waits for the one before it only through one multiply
// and one subtraction: the filter is bound by the arithmetic, not by a
// chain of twenty dependent additions. The terms before the last two do
// not depend on the two samples before, so they are worked out for two
// samples at once (four lanes). The Butterworth stage follows each output.
// Every lane does the same operations in the same order however wide the
// registers are, so the values do not depend on the processor.
[[gnu::always_inline]] inline Squares filterCore(const Float_t* __restrict inL, const Float_t* __restrict inR,
                                                 Float_t* __restrict stepL, Float_t* __restrict stepR,
                                                 Float_t* __restrict outL, Float_t* __restrict outR, long nSamples,
                                                 const Float_t* __restrict yule, const Float_t* __restrict butter,
                                                 Squares sums) {
    Pair b[11], a[11];
    for (int i = 0; i <= 10; ++i) b[i] = both(yule[2 * i]);
    for (int i = 1; i <= 10; ++i) a[i] = both(yule[2 * i - 1]);
    Quad b4[11], a4[11];
    for (int i = 0; i <= 10; ++i) b4[i] = Quad{yule[2 * i], yule[2 * i], yule[2 * i], yule[2 * i]};
    for (int i = 1; i <= 10; ++i) a4[i] = Quad{yule[2 * i - 1], yule[2 * i - 1], yule[2 * i - 1], yule[2 * i - 1]};
    const Pair c0 = both(butter[0]), c1 = both(butter[1]), c2 = both(butter[2]), c3 = both(butter[3]),
               c4 = both(butter[4]);
    Pair x[MAX_ORDER + PASS], y[MAX_ORDER + PASS], z[MAX_ORDER + PASS];
    for (long i = 0; i < MAX_ORDER; ++i) {
        const long h = i - MAX_ORDER;
        x[i] = Pair{inL[h], inR[h]};
        y[i] = Pair{stepL[h], stepR[h]};
        z[i] = Pair{outL[h], outR[h]};
    }
    Pair sq = Pair{sums.left, sums.right};
    for (long done = 0; done < nSamples;) {
        const long m = nSamples - done < PASS ? nSamples - done : PASS;
        for (long k = 0; k < m; ++k) x[MAX_ORDER + k] = Pair{inL[done + k], inR[done + k]};
        // The last two outputs of each stage stay in registers.
        Pair y1 = y[MAX_ORDER - 1], y2 = y[MAX_ORDER - 2], z1 = z[MAX_ORDER - 1], z2 = z[MAX_ORDER - 2];
        const auto next = [&](Pair early) {
            const Pair yk = (early - y2 * a[2]) - y1 * a[1];
            const Pair zk = ((yk * c0 + y1 * c2 + y2 * c4) - z2 * c3) - z1 * c1;
            y2 = y1;
            y1 = yk;
            z2 = z1;
            z1 = zk;
        };
        long k = MAX_ORDER;
        for (; k + 1 < MAX_ORDER + m; k += 2) {
            const Pair* in = x + k;
            const Pair* out = y + k;
            const Quad fir =
                ((TWO(in) * b4[0] + TWO(in - 1) * b4[1]) + (TWO(in - 2) * b4[2] + TWO(in - 3) * b4[3])) +
                ((TWO(in - 4) * b4[4] + TWO(in - 5) * b4[5]) + (TWO(in - 6) * b4[6] + TWO(in - 7) * b4[7])) +
                ((TWO(in - 8) * b4[8] + TWO(in - 9) * b4[9]) + TWO(in - 10) * b4[10]);
            const Quad back =
                (((((((TWO(out - 10) * a4[10] + TWO(out - 9) * a4[9]) + TWO(out - 8) * a4[8]) +
                     TWO(out - 7) * a4[7]) + TWO(out - 6) * a4[6]) + TWO(out - 5) * a4[5]) + TWO(out - 4) * a4[4]) +
                 TWO(out - 3) * a4[3]);
            const Quad early = fir - back;
            next(Pair{early[0], early[1]});
            y[k] = y1;
            z[k] = z1;
            next(Pair{early[2], early[3]});
            y[k + 1] = y1;
            z[k + 1] = z1;
        }
        for (; k < MAX_ORDER + m; ++k) {
            const Pair* in = x + k;
            const Pair* out = y + k;
            const Pair fir = ((in[0] * b[0] + in[-1] * b[1]) + (in[-2] * b[2] + in[-3] * b[3])) +
                             ((in[-4] * b[4] + in[-5] * b[5]) + (in[-6] * b[6] + in[-7] * b[7])) +
                             ((in[-8] * b[8] + in[-9] * b[9]) + in[-10] * b[10]);
            const Pair back = (((((((out[-10] * a[10] + out[-9] * a[9]) + out[-8] * a[8]) + out[-7] * a[7]) +
                                   out[-6] * a[6]) + out[-5] * a[5]) + out[-4] * a[4]) + out[-3] * a[3]);
            next(fir - back);
            y[k] = y1;
            z[k] = z1;
        }
        // The squares in four running sums per channel, out of the filters' way.
        Pair s0 = Pair{0, 0}, s1 = s0, s2 = s0, s3 = s0;
        long j = 0;
        for (; j + 4 <= m; j += 4) {
            const Pair* o = z + MAX_ORDER + j;
            s0 += o[0] * o[0];
            s1 += o[1] * o[1];
            s2 += o[2] * o[2];
            s3 += o[3] * o[3];
        }
        for (; j < m; ++j) s0 += z[MAX_ORDER + j] * z[MAX_ORDER + j];
        sq += (s0 + s1) + (s2 + s3);
        for (long j = 0; j < m; ++j) {
            stepL[done + j] = y[MAX_ORDER + j][0];
            stepR[done + j] = y[MAX_ORDER + j][1];
            outL[done + j] = z[MAX_ORDER + j][0];
            outR[done + j] = z[MAX_ORDER + j][1];
        }
        for (long i = 0; i < MAX_ORDER; ++i) {
            x[i] = x[m + i];
            y[i] = y[m + i];
            z[i] = z[m + i];
        }
        done += m;
    }
    return Squares{sq[0], sq[1]};
}

Squares filterPlain(const Float_t* inL, const Float_t* inR, Float_t* stepL, Float_t* stepR, Float_t* outL,
                    Float_t* outR, long n, const Float_t* yule, const Float_t* butter, Squares sums) {
    return filterCore(inL, inR, stepL, stepR, outL, outR, n, yule, butter, sums);
}

#if defined(__x86_64__)
// The same operations in 256-bit registers, where the processor has them.
__attribute__((target("avx2"))) Squares filterWide(const Float_t* inL, const Float_t* inR, Float_t* stepL,
                                                    Float_t* stepR, Float_t* outL, Float_t* outR, long n,
                                                    const Float_t* yule, const Float_t* butter, Squares sums) {
    return filterCore(inL, inR, stepL, stepR, outL, outR, n, yule, butter, sums);
}
#endif

Squares filterBoth(const Float_t* inL, const Float_t* inR, Float_t* stepL, Float_t* stepR, Float_t* outL,
                   Float_t* outR, long n, const Float_t* yule, const Float_t* butter, Squares sums) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return filterWide(inL, inR, stepL, stepR, outL, outR, n, yule, butter, sums);
#endif
    return filterPlain(inL, inR, stepL, stepR, outL, outR, n, yule, butter, sums);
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

        const Squares sums = filterBoth(curleft, curright, lstep + totsamp, rstep + totsamp, lout + totsamp,
                                        rout + totsamp, cur, ABYule[freqindex], ABButter[freqindex],
                                        Squares{lsum, rsum});
        lsum = sums.left;
        rsum = sums.right;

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
