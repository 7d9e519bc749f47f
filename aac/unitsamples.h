// The decoded samples of an AAC stream's access units, as the loudness
// analysis and the peak take them: shared by the MP4 track walk and the
// ADTS stream walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aac/syntax/avdecoder.h"
#include "aac/syntax/faaddecoder.h"
#include "analysis/gain_analysis.h"

class PipedAnalysis;
class R128Loudness;

// Peak (full scale 1.0), downmix to the 16-bit scale and loudness analysis
// of one decoded access unit of `channels` interleaved channels (decoder
// order), into analysis, else beside, else r128 (as decoded).
void analyzeAacUnit(uint32_t channels, double& peak, const double* samples, uint32_t values, GainAnalysis* analysis,
                    PipedAnalysis* beside, R128Loudness* r128);

// The samples of a stream's access units, decoded and handed to the peak,
// the downmix to the 16-bit scale and the loudness analysis. libavcodec
// decodes them; a stream whose configuration it refuses (error resilience
// tools) is decoded by libfaad, at the rate libfaad gives. The first unit's
// samples are the encoder's start-up (its output overlaps nothing before
// it) and are left out, as libfaad does.
class UnitSamples {
public:
    // What take() makes of a unit: analysed (or nothing to analyse), an
    // error code of the unit, or samples at another rate than the one the
    // analysis was started at (spectral band replication found in the stream).
    static constexpr int kOtherRate = -1;

    // Sets up the decoder from the stream's AudioSpecificConfig: libfaad's
    // when `faad`, libavcodec's otherwise. `rate` is the rate the analysis
    // is started at; `channels` the channel count libfaad gave for the
    // configuration (by which libfaad's output is read). False when the
    // decoder refuses the configuration.
    bool open(const std::vector<uint8_t>& asc, bool faad, uint32_t rate, unsigned channels);

    // Decodes one access unit (its raw data blocks, no container header)
    // and hands its samples on; peak is kept at full scale 1.0.
    int take(const uint8_t* unit, size_t size, double& peak, GainAnalysis* analysis, PipedAnalysis* beside,
             R128Loudness* r128);

private:
    using Speaker = AvAacDecoder::Speaker;

    int takeFaad(const uint8_t* unit, size_t size, double& peak, GainAnalysis* analysis, PipedAnalysis* beside,
                 R128Loudness* r128);
    void downmixFive(size_t steps, Float_t* left, Float_t* right) const;
    void feedR128(R128Loudness& r128, size_t steps, unsigned ch);
    void fivePlanes(int at[6]) const;

    bool faad_ = false;
    std::vector<uint8_t> asc_;
    uint32_t rate_ = 0;
    unsigned channels_ = 0;
    AvAacDecoder decoder_;
    FaadDecoder faadDecoder_;
    bool first_ = true;
    std::vector<Float_t> left_, right_;  // kept from unit to unit
    std::vector<double> frames_;         // the R128 measurement's, kept too
};
