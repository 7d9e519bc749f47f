// The samples of AAC access units decoded and handed to the analysis.
#include "aac/unitsamples.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>

#include "analysis/piped_analysis.h"
#include "analysis/r128_loudness.h"

namespace {

// libfaad's interleaved doubles of `steps` sample times of `ch` channels on
// the 16-bit scale: stereo as it is, 5.1 (decoder order: centre, front left,
// front right, back left, back right, LFE) downmixed to two, any other
// count averaged to one. `right` is written for two-channel results only.
void downmixInterleaved(const double* s, uint32_t ch, size_t steps, Float_t* left, Float_t* right) {
    constexpr double k = 0.7071067811865476;
    for (size_t i = 0; i < steps; ++i) {
        const double* v = s + i * ch;
        if (ch == 1) {
            left[i] = v[0] * 32768.0;
        } else if (ch == 2) {
            left[i] = v[0] * 32768.0;
            right[i] = v[1] * 32768.0;
        } else if (ch == 6) {
            const double c = v[0] * 32768.0, l = v[1] * 32768.0, r = v[2] * 32768.0;
            const double bl = v[3] * 32768.0, br = v[4] * 32768.0, lfe = v[5] * 32768.0;
            left[i] = lfe + (k * bl + (l + k * c));
            right[i] = lfe + (k * br + (r + k * c));
        } else {
            double sum = 0.0;
            for (uint32_t c = 0; c < ch; ++c) sum += v[c] * 32768.0;
            left[i] = sum / ch;
        }
    }
}

}  // namespace

void analyzeAacUnit(uint32_t ch, double& peak, const double* s, uint32_t values, GainAnalysis* analysis,
                    PipedAnalysis* beside, R128Loudness* r128) {
    if (ch == 0) return;
    for (uint32_t i = 0; i < values; ++i) peak = std::max(peak, std::fabs(s[i]));
    const uint32_t steps = values / ch;
    if (steps == 0) return;
    if (r128) {
        // Every channel as decoded, full scale 1.0; a mono stream that the
        // decoder hands out as two equal channels as the one it is.
        if (r128->channels() == ch) {
            r128->addInterleaved(s, steps);
        } else if (r128->channels() == 1 && ch == 2) {
            std::vector<double> mono(steps);
            for (uint32_t i = 0; i < steps; ++i) mono[i] = s[2 * size_t(i)];
            r128->addInterleaved(mono.data(), steps);
        }
        return;
    }
    const bool two = ch == 2 || ch == 6;
    std::vector<Float_t> left(steps), right(two ? steps : 0);
    downmixInterleaved(s, ch, steps, left.data(), two ? right.data() : nullptr);
    if (beside)
        beside->analyze(left.data(), two ? right.data() : nullptr, steps, two ? 2 : 1);
    else if (analysis)
        AnalyzeSamples(*analysis, left.data(), two ? right.data() : nullptr, steps, two ? 2 : 1);
}

namespace {

// The largest |p[i]| of n samples (NaN is passed over), four or eight at
// a time.
float largestMagnitude(const float* p, size_t n) {
    float peak = 0.0f;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
    // MAXPS keeps its second operand when the first is NaN.
    for (; i + 8 <= n; i += 8) {
        a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i), magnitude), a);
        b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 4), magnitude), b);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_max_ps(a, b));
    for (const float v : lanes) peak = v > peak ? v : peak;
#endif
    for (; i < n; ++i) {
        const float v = std::fabs(p[i]);
        peak = v > peak ? v : peak;
    }
    return peak;
}

// What libfaad says of an access unit: its error code, 0 when it decodes
// the unit. A decoder of its own, set up from the configuration, so the
// code is the unit's and not its neighbours'.
uint8_t faadVerdict(const std::vector<uint8_t>& asc, const uint8_t* unit, size_t size) {
    FaadDecoder d;
    uint32_t rate = 0;
    uint8_t channels = 0;
    // The walk started with this configuration accepted; should libfaad
    // still refuse it, the unit is reported as one whose channels do not
    // fit the configuration.
    if (!d.handle() || !d.initConfig(asc.data(), asc.size(), rate, channels)) return 21;
    NeAACDecFrameInfo info{};
    d.decode(unit, size, info);
    return info.error;
}

Float_t* room(std::vector<Float_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

void hand(const Float_t* l, const Float_t* r, size_t steps, GainAnalysis* analysis, PipedAnalysis* beside) {
    if (beside)
        beside->analyze(l, r, steps, r ? 2 : 1);
    else if (analysis)
        AnalyzeSamples(*analysis, l, r, steps, r ? 2 : 1);
}

}  // namespace

bool UnitSamples::open(const std::vector<uint8_t>& asc, bool faad, uint32_t rate, unsigned channels) {
    faad_ = faad;
    asc_ = asc;
    rate_ = rate;
    channels_ = channels;
    first_ = true;
    uint32_t faadRate = 0;
    uint8_t faadChannels = 0;
    if (faad_) return faadDecoder_.handle() && faadDecoder_.initConfig(asc.data(), asc.size(), faadRate, faadChannels);
    return decoder_.open(asc.data(), asc.size());
}

int UnitSamples::take(const uint8_t* unit, size_t size, double& peak, GainAnalysis* analysis, PipedAnalysis* beside,
                      R128Loudness* r128) {
    if (faad_) return takeFaad(unit, size, peak, analysis, beside, r128);
    if (!decoder_.decode(unit, size)) {
        // A unit the walk accepted and libavcodec refuses ends the walk
        // with libfaad's code for it; one libfaad decodes gives no
        // samples, as in ffmpeg's decode of the file.
        first_ = false;
        return faadVerdict(asc_, unit, size);
    }
    const bool first = first_;
    first_ = false;
    const size_t steps = decoder_.frames();
    const unsigned ch = decoder_.channels();
    if (steps == 0 || ch == 0) return 0;
    if (decoder_.sampleRate() != rate_) return kOtherRate;
    if (first) return 0;
    float largest = 0.0f;
    for (unsigned c = 0; c < ch; ++c) largest = std::max(largest, largestMagnitude(decoder_.plane(c), steps));
    peak = std::max(peak, double(largest));
    if (r128) {
        feedR128(*r128, steps, ch);
        return 0;
    }
    const bool two = ch == 2 || ch == 6;
    Float_t* const l = room(left_, steps);
    Float_t* const r = two ? room(right_, steps) : nullptr;
    if (ch == 1 || ch == 2) {
        const float* p = decoder_.plane(0);
        for (size_t i = 0; i < steps; ++i) l[i] = double(p[i]) * 32768.0;
        if (ch == 2) {
            const float* q = decoder_.plane(1);
            for (size_t i = 0; i < steps; ++i) r[i] = double(q[i]) * 32768.0;
        }
    } else if (ch == 6) {
        downmixFive(steps, l, r);
    } else {
        for (size_t i = 0; i < steps; ++i) {
            double sum = 0.0;
            for (unsigned c = 0; c < ch; ++c) sum += double(decoder_.plane(c)[i]) * 32768.0;
            l[i] = sum / ch;
        }
    }
    hand(l, r, steps, analysis, beside);
    return 0;
}

// libfaad's interleaved doubles, read by the channel count it gave at the
// start (5.1 in its order: centre, front left, front right, back left, back
// right, LFE).
int UnitSamples::takeFaad(const uint8_t* unit, size_t size, double& peak, GainAnalysis* analysis, PipedAnalysis* beside,
                          R128Loudness* r128) {
    NeAACDecFrameInfo info{};
    const double* s = faadDecoder_.decode(unit, size, info);
    if (info.error != 0) return info.error;
    // A layout given by a program config element has no count before the
    // first decode, which tells it.
    if (channels_ == 0) channels_ = info.channels;
    const uint32_t ch = channels_;
    if (!s || info.samples == 0 || ch == 0) return 0;
    if (r128) {
        analyzeAacUnit(ch, peak, s, uint32_t(info.samples), nullptr, nullptr, r128);
        return 0;
    }
    const size_t values = info.samples;
    for (size_t i = 0; i < values; ++i) peak = std::max(peak, std::fabs(s[i]));
    const size_t steps = values / ch;
    if (steps == 0) return 0;
    const bool two = ch == 2 || ch == 6;
    Float_t* const left = room(left_, steps);
    Float_t* const right = two ? room(right_, steps) : nullptr;
    downmixInterleaved(s, ch, steps, left, right);
    hand(left, right, steps, analysis, beside);
    return 0;
}

// 5.1 to two channels: each side gets its front and back channel, the
// centre at -3 dB and the LFE. The planes are found by the decoder's
// channel layout (back or side surround); a layout that names fewer of
// them takes the remaining planes in order.
void UnitSamples::downmixFive(size_t steps, Float_t* left, Float_t* right) const {
    int at[6];
    fivePlanes(at);
    const float *pc = decoder_.plane(unsigned(at[0])), *pl = decoder_.plane(unsigned(at[1]));
    const float *pr = decoder_.plane(unsigned(at[2])), *pbl = decoder_.plane(unsigned(at[3]));
    const float *pbr = decoder_.plane(unsigned(at[4])), *plfe = decoder_.plane(unsigned(at[5]));
    constexpr double k = 0.7071067811865476;
    for (size_t i = 0; i < steps; ++i) {
        const double c = double(pc[i]) * 32768.0, l = double(pl[i]) * 32768.0, r = double(pr[i]) * 32768.0;
        const double bl = double(pbl[i]) * 32768.0, br = double(pbr[i]) * 32768.0;
        const double lfe = double(plfe[i]) * 32768.0;
        left[i] = lfe + (k * bl + (l + k * c));
        right[i] = lfe + (k * br + (r + k * c));
    }
}

// Every channel to the R128 measurement, interleaved at full scale 1.0 in
// the order it was started with: left and right, or for 5.1 centre, front
// left, front right, back left, back right, LFE.
void UnitSamples::feedR128(R128Loudness& r128, size_t steps, unsigned ch) {
    // A mono stream decoded as two channels (parametric stereo) is
    // measured as the one channel it carries.
    if (r128.channels() == 1 && ch == 2) ch = 1;
    if (r128.channels() != ch) return;
    unsigned order[8];
    if (ch == 6) {
        int at[6];
        fivePlanes(at);
        for (unsigned k = 0; k < 6; ++k) order[k] = unsigned(at[k]);
    } else {
        for (unsigned k = 0; k < ch && k < 8; ++k) order[k] = k;
    }
    if (ch > 8) return;
    if (frames_.size() < steps * ch) frames_.resize(steps * ch);
    for (unsigned k = 0; k < ch; ++k) {
        const float* p = decoder_.plane(order[k]);
        for (size_t i = 0; i < steps; ++i) frames_[i * ch + k] = double(p[i]);
    }
    r128.addInterleaved(frames_.data(), steps);
}

// The planes of a 5.1 layout in the order centre, front left, front right,
// back left, back right, LFE.
void UnitSamples::fivePlanes(int at[6]) const {
    const Speaker want[6] = {Speaker::FrontCenter, Speaker::FrontLeft, Speaker::FrontRight,
                             Speaker::BackLeft,    Speaker::BackRight, Speaker::LowFrequency};
    bool used[6] = {};
    for (int k = 0; k < 6; ++k) {
        at[k] = decoder_.planeOf(want[k]);
        if (at[k] < 0 && k == 3) at[k] = decoder_.planeOf(Speaker::SideLeft);
        if (at[k] < 0 && k == 4) at[k] = decoder_.planeOf(Speaker::SideRight);
        if (at[k] >= 0 && used[at[k]]) at[k] = -1;
        if (at[k] >= 0) used[at[k]] = true;
    }
    for (int k = 0, next = 0; k < 6; ++k) {
        if (at[k] >= 0) continue;
        while (used[next]) ++next;
        at[k] = next;
        used[next] = true;
    }
}
