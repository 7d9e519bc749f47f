// The analysis path's process-wide state, what one file's measurement
// yields, and the rounding of a change in dB to whole gain steps.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mp3/decoder/decoder.h"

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

// A change in dB as whole steps of 5*log10(2) dB, halves away from zero.
int roundGainSteps(double dB);

// steps + more, held at the limits of int.
int addSteps(int steps, int more);

