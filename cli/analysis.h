// The analysis path's process-wide state, what one file's measurement
// yields, and the rounding of a change in dB to whole gain steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "analysis/r128_loudness.h"
#include "mp3/decoder/decoder.h"
#include "mp3/measure.h"

struct DriverRun;

// The run's analysis path: serves one file at a time and survives from file
// to file, so that the analysis engine's album covers the whole run.
struct AnalysisPathState {
    int first = 1;            // the engine must be started afresh before the next file is fed
    double lastfreq = -1.0;   // rate of the last file fed (kHz after MP3 files)
    std::FILE* inf = nullptr;  // the MP3 file while it is measured

    AnalysisPathState() = default;
    AnalysisPathState(const AnalysisPathState&) = delete;
    AnalysisPathState& operator=(const AnalysisPathState&) = delete;
    ~AnalysisPathState() { closeInput(); }
    void closeInput() {
        if (inf) std::fclose(inf);
        inf = nullptr;
    }
};

// Puts the loudness analysis on a file's rate (rate as lastfreq keeps it, hz
// in Hz): started afresh for the first file of a run or after a Track change,
// otherwise switched when the rate differs from the last file's. False when
// the engine cannot work at that rate; it then waits as it was for the next file.
bool feedRate(DriverRun& run, double rate, long hz);

// What measuring one file gave.
struct FileMeasure {
    Float_t maxsample = 0.0;  // largest |sample|, 16-bit scale
    uint8_t maxgain = 0;      // largest global_gain seen
    uint8_t mingain = 255;    // smallest global_gain seen
};

// The method of the run's figures as the record stores it: empty for
// ReplayGain 1, else the EBU R128 method with the run's target and peak kind.
std::string runMethod();

// With --r128: a new measurement of one file's loudness (when `loudness`)
// and true peak (with --true-peak, when `peak`); null when neither is wanted.
std::unique_ptr<R128Loudness> newR128Measure(bool loudness, bool peak);

// The R128 figure of an integrated loudness: the run's target minus it, or
// GAIN_NOT_ENOUGH_SAMPLES when no block passed the gates.
double r128Figure(double lufs);

// An R128 measurement fed by the MP3 measuring walk: started at the first
// frame's rate with that frame's channels.
class R128Feed : public Mp3Loudness {
public:
    explicit R128Feed(R128Loudness& r128) : r128_(r128) {}
    void rate(double kHz) override;
    void samples(const Float_t* left, const Float_t* right, size_t count, int channels) override;
    // The encoder's delay and padding are left out, as gapless players leave them out.
    void gapless(uint64_t skip, uint64_t length) override {
        skip_ = skip;
        length_ = length;
    }

private:
    R128Loudness& r128_;
    unsigned long hz_ = 0;
    bool tried_ = false;
    uint64_t seen_ = 0;                // samples per channel decoded so far
    uint64_t skip_ = 0;                // the first ones left out
    uint64_t length_ = UINT64_MAX;     // how many are measured after them
};

// The true peak of a finished measurement on the 16-bit scale, where the
// run's peaks are true peaks; otherwise `samplePeak`.
Float_t runPeak(const R128Loudness* r128, Float_t samplePeak);

class GainAnalysis;
class Report;

// Measures the ADTS file `name`, open as f, for a turn whose RECALC_* bits
// are recalc, into m: its loudness into gain (set to the stream's rate by
// setRate first; false there means the rate cannot be analysed) or, with
// --r128, into a measurement made here and handed back in r128. `counted`
// is called once the file holds a stream; with `beside` the loudness is
// analysed on a second thread. False when nothing was measured (the reason
// was told to report).
bool measureAdtsFile(std::FILE* f, const char* name, uint32_t audioEnd, int recalc, Report& report, GainAnalysis& gain,
                     const std::function<bool(uint32_t hz)>& setRate, const std::function<void()>& counted,
                     int (*progress)(uint32_t, uint32_t), FileMeasure& m, std::unique_ptr<R128Loudness>& r128,
                     bool beside = false);

// A change in dB as whole steps of 5*log10(2) dB, halves away from zero.
int roundGainSteps(double dB);

// steps + more, held at the limits of int.
int addSteps(int steps, int more);

