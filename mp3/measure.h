// Measuring an MP3 file: one walk over its frames that feeds the decoder and
// a loudness analysis, and widens the global_gain range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mp3/decoder/decoder.h"
#include "mp3/gain.h"

class Report;

constexpr int SAMPLES_PER_FRAME_MAX = 1152;

// What the walk hands to the loudness analysis.
class Mp3Loudness {
public:
    virtual ~Mp3Loudness() = default;
    // The sampling rate of the first audio frame, before any samples.
    virtual void rate(double kHz) = 0;
    // One decoded frame: `count` samples per channel (right unused for one channel).
    virtual void samples(const Float_t* left, const Float_t* right, size_t count, int channels) = 0;
    // Before the rate, when the stream's information frame tells them: the
    // decoded samples that are the encoder's and decoder's delay (skip), and
    // how many follow them that are the music (the rest is padding).
    virtual void gapless(uint64_t /*skip*/, uint64_t /*length*/) {}
};

// What a walk is to do.
struct Mp3MeasureRequest {
    bool decode = false;             // decode every frame: the peak, and the samples when analysing
    bool analyse = false;            // feed the decoded samples to `loudness`
    bool scanRange = false;          // without decoding: the global_gain range of the side information
    Mp3Loudness* loudness = nullptr; // told the rate (and fed when analysing); null: none
    // Feed the stream's last frame as well, which the decoder hands out only
    // when told that no frame follows (the peak and the range stay those of
    // the frames before it).
    bool lastFrame = false;
    // With analysis (and without lastFrame): a second thread runs the
    // synthesis filter bank, the peak and `loudness`, while the walk's own
    // decodes every frame up to its subband samples. The loudness gets the
    // same samples in the same pieces, and the peak is the same.
    bool beside = false;
    // Told the share of the file walked every 200 frames; null: quiet.
    int (*progress)(uint32_t percent, uint32_t bytes) = nullptr;
    int32_t fileSize = 0;            // bytes of the file, for the progress
};

// The running levels a walk raises (the peak) and widens (the range).
struct Mp3Levels {
    Float_t* maxSample;  // largest |sample|, 16-bit scale
    uint8_t* maxGain;    // largest global_gain seen
    uint8_t* minGain;    // smallest global_gain seen
};

// The decoder of one measurement, owned by its caller.
class Mp3Measure {
public:
    Mp3Measure();
    ~Mp3Measure();
    Mp3Measure(const Mp3Measure&) = delete;
    Mp3Measure& operator=(const Mp3Measure&) = delete;

    // Finds the first frame of the open file `f` (the audio before file's
    // trailing tags). False when there is none; the reason (unless the file
    // is empty) has been told to file's report.
    bool start(Mp3File& file, FILE* f, bool reckless);
    // Walks the frames from the first one on, as `what` asks.
    void walk(Mp3File& file, const Mp3MeasureRequest& what, const Mp3Levels& levels);

private:
    // The decoder's one call: frame into samples, the peak and the range.
    int decodeFrame(Report& report, unsigned char* frame, int32_t bytes, bool keepSamples, const Mp3Levels& levels,
                    int& samplesOut);
    // The same up to the subband samples, stored at `room`; `slots` of them.
    int decodeSubbands(Report& report, unsigned char* frame, int32_t bytes, const Mp3Levels& levels, double* room,
                       int& slots, int& layout, bool& restarted);
    void walkBeside(Mp3File& file, const Mp3MeasureRequest& what, const Mp3Levels& levels, bool ok);

    MPSTR mp;
    Float_t lsamples[SAMPLES_PER_FRAME_MAX];
    Float_t rsamples[SAMPLES_PER_FRAME_MAX];
};
