// Measuring a raw ADTS stream (an .aac file): every frame walked for its
// global_gain fields and, when asked, decoded and fed to the loudness analysis
// as the frames of an MP4 track are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "aac/aacfile.h"

class Report;

struct AdtsMeasureRequest {
    bool decode = false;                // decode every frame: the peak, and the samples for the analysis
    GainAnalysis* analysis = nullptr;   // fed the decoded samples (16-bit scale, downmixed as for MP4)
    R128Loudness* r128 = nullptr;       // or this, fed the channels as decoded
    bool beside = false;                // the analysis runs on a second thread, beside the decoding
    ProgressCallback progress = nullptr;
    // Told the stream's rate in Hz and its channels before any sample is
    // fed; false stops the measurement (nothing is measured).
    std::function<bool(uint32_t hz, unsigned channels)> start;
};

// The levels a measurement found.
struct AdtsLevels {
    double peak = 0.0;  // largest |sample|, 16-bit scale
    uint8_t minGain = 255;
    uint8_t maxGain = 0;
};

enum class AdtsMeasureResult { Measured, NoFrames, Refused, Damaged };

// Measures the ADTS stream of `f` from its start (after a leading ID3v2 tag)
// to audioEnd. Frames stop at the first bytes that are not a whole ADTS
// frame. Damaged: a frame could not be walked or decoded (reported to report,
// naming `name`); NoFrames: no frame at all (reported); Refused: start said no.
AdtsMeasureResult measureAdts(std::FILE* f, uint32_t audioEnd, const std::string& name, Report& report,
                              const AdtsMeasureRequest& what, AdtsLevels& levels);

// The length of the ID3v2 tag `head` starts with (header included), 0 when none.
uint64_t adtsLeadingTagLength(const unsigned char* head, size_t n);
