// Walking an AAC track: locating every global_gain, measuring loudness and
// peak, and changing the located fields (kept in memory until the file is rewritten).
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "aac/aacengine.h"
#include "aac/syntax/avdecoder.h"
#include "aac/syntax/decode.h"
#include "aac/syntax/faaddecoder.h"
#include "analysis/gain_analysis.h"
#include "analysis/piped_analysis.h"
#include "analysis/r128_loudness.h"
#include "base/report.h"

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
    constexpr double k = 0.7071067811865476;
    for (uint32_t i = 0; i < steps; ++i) {
        const double* v = s + size_t(i) * ch;
        if (ch == 1) {
            left[i] = v[0] * 32768.0;
        } else if (ch == 2) {
            left[i] = v[0] * 32768.0;
            right[i] = v[1] * 32768.0;
        } else if (ch == 6) {
            // Decoder order: centre, front left, front right, back left, back right, LFE.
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

// The samples of a walk's access units, decoded and handed to the peak, the
// downmix to the 16-bit scale and the loudness analysis. libavcodec decodes
// them; a stream whose configuration it refuses (error resilience tools)
// is decoded by libfaad, at the rate libfaad gives. The first unit's
// samples are the encoder's start-up (its output overlaps nothing before
// it) and are left out, as libfaad does.
class UnitSamples {
public:
    // What take() makes of a unit: analysed (or nothing to analyse), an
    // error code of the unit, or samples at another rate than the one the
    // analysis was started at (spectral band replication found in the stream).
    static constexpr int kOtherRate = -1;

    bool open(const GainData* gd) {
        faad_ = gd->faadSamples;
        const std::vector<uint8_t>& asc = gd->audioSpecificConfig;
        uint32_t rate = 0;
        uint8_t channels = 0;
        if (faad_) return faadDecoder_.handle() && faadDecoder_.initConfig(asc.data(), asc.size(), rate, channels);
        return decoder_.open(asc.data(), asc.size());
    }

    int take(GainData* gd, const uint8_t* unit, size_t size, GainAnalysis* analysis, PipedAnalysis* beside,
             R128Loudness* r128) {
        if (faad_) return takeFaad(gd, unit, size, analysis, beside, r128);
        if (!decoder_.decode(unit, size)) {
            // A unit the walk accepted and libavcodec refuses ends the walk
            // with libfaad's code for it; one libfaad decodes gives no
            // samples, as in ffmpeg's decode of the file.
            first_ = false;
            return faadVerdict(gd->audioSpecificConfig, unit, size);
        }
        const bool first = first_;
        first_ = false;
        const size_t steps = decoder_.frames();
        const unsigned ch = decoder_.channels();
        if (steps == 0 || ch == 0) return 0;
        if (decoder_.sampleRate() != gd->samplerate) return kOtherRate;
        if (first) return 0;
        float peak = 0.0f;
        for (unsigned c = 0; c < ch; ++c) peak = std::max(peak, largestMagnitude(decoder_.plane(c), steps));
        gd->peak = std::max(gd->peak, double(peak));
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

private:
    using Speaker = AvAacDecoder::Speaker;

    static Float_t* room(std::vector<Float_t>& v, size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }

    static void hand(const Float_t* l, const Float_t* r, size_t steps, GainAnalysis* analysis, PipedAnalysis* beside) {
        if (beside)
            beside->analyze(l, r, steps, r ? 2 : 1);
        else if (analysis)
            AnalyzeSamples(*analysis, l, r, steps, r ? 2 : 1);
    }

    // libfaad's interleaved doubles, read by the channel count it gave at
    // the start (5.1 in its order: centre, front left, front right, back
    // left, back right, LFE).
    int takeFaad(GainData* gd, const uint8_t* unit, size_t size, GainAnalysis* analysis, PipedAnalysis* beside,
                 R128Loudness* r128) {
        NeAACDecFrameInfo info{};
        const double* s = faadDecoder_.decode(unit, size, info);
        if (info.error != 0) return info.error;
        const uint32_t ch = gd->channels;
        if (!s || info.samples == 0 || ch == 0) return 0;
        if (r128) {
            analyzeAacUnit(ch, gd->peak, s, uint32_t(info.samples), nullptr, nullptr, r128);
            return 0;
        }
        const size_t values = info.samples;
        for (size_t i = 0; i < values; ++i) gd->peak = std::max(gd->peak, std::fabs(s[i]));
        const size_t steps = values / ch;
        if (steps == 0) return 0;
        const bool two = ch == 2 || ch == 6;
        Float_t* const left = room(left_, steps);
        Float_t* const right = two ? room(right_, steps) : nullptr;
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
        hand(left, right, steps, analysis, beside);
        return 0;
    }

    // 5.1 to two channels: each side gets its front and back channel, the
    // centre at -3 dB and the LFE. The planes are found by the decoder's
    // channel layout (back or side surround); a layout that names fewer of
    // them takes the remaining planes in order.
    void downmixFive(size_t steps, Float_t* left, Float_t* right) const {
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

    // Every channel to the R128 measurement, interleaved at full scale 1.0
    // in the order it was started with: left and right, or for 5.1 centre,
    // front left, front right, back left, back right, LFE.
    void feedR128(R128Loudness& r128, size_t steps, unsigned ch) {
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

    // The planes of a 5.1 layout in the order centre, front left, front
    // right, back left, back right, LFE.
    void fivePlanes(int at[6]) const {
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

    bool faad_ = false;
    AvAacDecoder decoder_;
    FaadDecoder faadDecoder_;
    bool first_ = true;
    std::vector<Float_t> left_, right_;  // kept from unit to unit
    std::vector<double> frames_;         // the R128 measurement's, kept too
};

// Lets the file's descriptor go when a walk or a batch of patches is over,
// however it ends: a file waiting for its turn or for the end of the run holds none.
struct ReleaseWhenDone {
    MP4MetaFile* file;
    ~ReleaseWhenDone() {
        try {
            if (file) file->Release();
        } catch (const MP4Error&) {
        }
    }
};

// Where a change that walks the track again stands with the named file.
enum class NamedFile { Same, Replaced, Unopenable };

// The located fields belong to the file read at open (the changes made so
// far lie over its bytes in memory).
NamedFile namedFileNow(const GainData* gd) {
    if (!gd->mp4MetaFile) return NamedFile::Same;
    const int fd = open(gd->mp4file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return NamedFile::Unopenable;
    const bool same = gd->mp4MetaFile->IsSameFile(fd);
    close(fd);
    return same ? NamedFile::Same : NamedFile::Replaced;
}

// Finds again the fields of a walk whose list was let go: the same bytes
// give the same list. The analysis values stay those of the analysis.
int walkAgain(GainData* gd) {
    gd->walk_released = 0;
    switch (namedFileNow(gd)) {
    case NamedFile::Same: break;
    case NamedFile::Replaced:
        reportMp4Failure(gd, "could not change", "the file was replaced or changed after it was read");
        return -1;
    case NamedFile::Unopenable:
        // Going into write mode reports it, as it would have without the walk.
        return 0;
    }
    const int analyze = gd->analyze;
    const decode_t peak = gd->peak;
    const uint8_t minGain = gd->walk.min_gain, maxGain = gd->walk.max_gain;
    gd->analyze = 0;
    const int result = walkAacTrack(gd, nullptr, nullptr);
    gd->analyze = analyze;
    gd->peak = peak;
    gd->walk.min_gain = minGain;
    gd->walk.max_gain = maxGain;
    if (result != 0) gd->abort = 1;
    return result;
}

int computeImpl(GainData* gd, double* peak, uint8_t* min_gain, uint8_t* max_gain, ProgressCallback reportProgress,
                GainAnalysis* analysis, R128Loudness* r128, bool beside) {
    if (!gd) return -1;
    int result = 0;
    if (!gd->gain_read || !gd->analyze) {
        gd->abort_before_walk = gd->abort;
        gd->peak = 0.0;
        gd->walk.resetRange();
        gd->analyze = 1;
        result = walkAacTrack(gd, reportProgress, analysis, r128, beside);
        gd->gain_read = 1;
    }
    if (peak) *peak = gd->peak * 32768.0;
    if (min_gain) *min_gain = gd->walk.min_gain;
    if (max_gain) *max_gain = gd->walk.max_gain;
    return result;
}

}  // namespace

int walkAacTrack(GainData* gd, ProgressCallback reportProgress, GainAnalysis* analysis, R128Loudness* r128,
                 bool beside) {
    gd->walk.releaseFixups();
    gd->walk_released = 0;
    MP4MetaFile* file = gd->mp4MetaFile;
    if (!file) return 1;
    const ReleaseWhenDone release{file};
    // Every walk starts from decoders just set up from the configuration,
    // as the first walk of a file always has. libfaad checks the
    // configuration as it did at open; libavcodec decodes the samples.
    FaadDecoder check;
    uint32_t rate = 0;
    uint8_t channels = 0;
    const std::vector<uint8_t>& asc = gd->audioSpecificConfig;
    std::optional<UnitSamples> samples;
    if (gd->analyze) samples.emplace();
    if (!check.handle() || asc.empty() || !check.initConfig(asc.data(), asc.size(), rate, channels) ||
        (samples && !samples->open(gd))) {
        gd->report->diagnostic("Error: could not start the AAC decoder for " + gd->mp4file_name + "\n");
        gd->abort = 1;
        return 1;
    }
    const MP4TrackId track = MP4TrackId(gd->track);
    std::vector<uint8_t> bytes;
    // Done before the walk returns, however it ends.
    std::optional<PipedAnalysis> piped;
    if (analysis && beside && gd->analyze) piped.emplace(*analysis);
    PipedAnalysis* const besideAnalysis = piped ? &*piped : nullptr;
    try {
        const uint32_t n = file->GetTrackNumberOfSamples(track);
        if (n == 0) return 0;
        // One field per channel of each unit, as the configuration counts
        // them: the list is made in one piece instead of doubling its way
        // there (which holds old and new at once).
        static constexpr uint8_t kChannelsOf[8] = {0, 1, 2, 3, 4, 5, 6, 8};
        const uint8_t cc = gd->config.channelConfiguration;
        if (cc < 8) gd->walk.fixups.reserve(size_t(n) * kChannelsOf[cc]);
        const uint32_t fileSize = uint32_t(file->GetFileSize());
        int oldPercent = -1;
        for (uint32_t id = 1; id <= n; ++id) {
            gd->walk.sampleId = id;
            file->ReadSample(track, id, bytes);
            // An empty sample still goes through the walk, which refuses it.
            unsigned char none = 0;
            const unsigned char* data = bytes.empty() ? &none : bytes.data();
            uint8_t error = quelmorWalk(gd->config, data, bytes.size(), &gd->walk).error;
            if (error == 0 && samples) {
                const int taken = samples->take(gd, data, bytes.size(), analysis, besideAnalysis, r128);
                if (taken == UnitSamples::kOtherRate) {
                    gd->report->diagnostic("Error: HE_AAC/SBR files are not supported.\n");
                    gd->abort = 1;
                    return 1;
                }
                error = uint8_t(taken);
            }
            const int percent = int(std::min<uint64_t>(uint64_t(id) * 100 / n, 100));
            if (reportProgress && percent > oldPercent) {
                oldPercent = percent;
                reportProgress(uint32_t(percent), fileSize);
            }
            if (error != 0) {
                gd->report->diagnostic("Error: invalid file format " + gd->mp4file_name +
                                       ", code=" + std::to_string(int(error)) + "\n");
                gd->abort = 1;
                return error;
            }
        }
    } catch (const MP4Error& e) {
        gd->report->diagnostic(e.report() + "\n");
        gd->report->diagnostic("Reading from MP4 file failed. \n");
        return 1;
    }
    if (piped) piped->finish();
    return 0;
}

std::string aac_sample_decoder_name() {
    const std::string lavc = AvAacDecoder::libraryName();
    if (lavc.empty()) return FaadDecoder::libraryName();
    return lavc + " (" + FaadDecoder::libraryName() + " where libavcodec refuses the stream)";
}

int aac_compute_gain(GainData* gh, GainAnalysis& analysis, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress, bool beside) {
    return computeImpl(gh, peak, min_gain, max_gain, reportProgress, &analysis, nullptr, beside);
}

int aac_compute_peak(GainData* gh, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress) {
    return computeImpl(gh, peak, min_gain, max_gain, reportProgress, nullptr, nullptr, false);
}

int aac_compute_r128(GainData* gh, R128Loudness& r128, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress) {
    return computeImpl(gh, peak, min_gain, max_gain, reportProgress, nullptr, &r128, false);
}

namespace {

// The channel configuration of an AudioSpecificConfig (object type, rate
// index with an explicit rate after index 15, then four bits); -1 when short.
int configuredChannels(const std::vector<uint8_t>& asc) {
    auto bits = [&](size_t from, size_t count) {
        uint32_t v = 0;
        for (size_t b = from; b < from + count; ++b) v = v << 1 | ((asc[b / 8] >> (7 - b % 8)) & 1u);
        return v;
    };
    size_t at = 5;
    if (asc.size() * 8 < at) return -1;
    if (bits(0, 5) == 31) at += 6;  // escaped object type
    if (asc.size() * 8 < at + 4) return -1;
    const uint32_t rateIndex = bits(at, 4);
    at += 4 + (rateIndex == 15 ? 24 : 0);
    if (asc.size() * 8 < at + 4) return -1;
    return int(bits(at, 4));
}

}  // namespace

uint32_t aac_get_channels(GainData* gh) {
    if (!gh) return 0;
    // The decoder makes two channels of a mono stream (in case it carries
    // parametric stereo, which it cannot know in advance).
    return gh->channels == 2 && configuredChannels(gh->audioSpecificConfig) == 1 ? 1 : gh->channels;
}

void aac_forget_measurement(GainData* gd) {
    if (!gd || !gd->gain_read) return;
    gd->walk.releaseFixups();
    gd->walk.resetRange();
    gd->walk_released = 0;
    gd->peak = 0.0;
    gd->gain_read = 0;
    gd->analyze = 0;
    gd->abort = gd->abort_before_walk;
}

void aac_release_walk(GainData* gd) {
    // A failed file keeps what it has: it is not changed any more.
    if (!gd || gd->abort || gd->walk.fixups.empty()) return;
    gd->walk.releaseFixups();
    gd->walk_released = 1;
}

namespace {

// The patch that writes orig_gain + delta into the bits gf describes.
MP4MetaFile::SamplePatch gainPatch(int delta, const GainFixup& gf) {
    return {uint8_t(gf.orig_gain + delta), gf.sample_offset, gf.bit_offset};
}

}  // namespace

int aac_modify_gain(GainData* gd, int left, int right, ProgressCallback reportProgress) {
    if (!gd) return -1;
    if (gd->channels != 2 && left != right) {
        gd->report->diagnostic(
            "Error: individual channel adjustments are only supported on\n2-channel (stereo) files.\n");
        gd->abort = 1;
        return -1;
    }
    if (!gd->gain_read) {
        gd->analyze = 0;
        const int result = walkAacTrack(gd, reportProgress, nullptr);
        gd->gain_read = 1;
        if (result != 0) {
            gd->abort = 1;
            return result;
        }
    } else if (gd->walk_released) {
        const int result = walkAgain(gd);
        if (result != 0) return result;
    }
    // Every field is checked before the first one is written.
    for (const GainFixup& f : gd->walk.fixups) {
        if (f.channel > 1) continue;
        const int delta = f.channel == 0 ? left : right;
        if (uint32_t(int(f.orig_gain) + delta) > 255u) {
            gd->report->diagnostic("Error: Wrap while modifying gain.\n");
            gd->abort = 1;
            return -1;
        }
    }
    MP4MetaFile* file = PrepareToWrite(gd);
    if (!file) {
        gd->walk.releaseFixups();
        return -1;
    }
    const ReleaseWhenDone release{file};
    const MP4TrackId track = MP4TrackId(gd->track);
    try {
        // The fields of a sample follow each other in the list: each sample
        // is patched with one read and one write.
        std::vector<MP4MetaFile::SamplePatch> patches;
        const std::vector<GainFixup>& fields = gd->walk.fixups;
        for (size_t i = 0; i < fields.size();) {
            const uint32_t sample = fields[i].sampleId;
            patches.clear();
            for (; i < fields.size() && fields[i].sampleId == sample; ++i)
                if (fields[i].channel <= 1)
                    patches.push_back(gainPatch(fields[i].channel == 0 ? left : right, fields[i]));
            if (!patches.empty()) file->ModifySampleBytes(track, sample, patches.data(), patches.size());
        }
        file->Release();
    } catch (const MP4Error& e) {
        // Some fields may be changed already: the changes must not reach the file.
        reportMp4Failure(gd, "could not change the gain of", e.report());
        gd->walk.releaseFixups();
        return -1;
    }
    gd->walk.releaseFixups();
    return 0;
}
