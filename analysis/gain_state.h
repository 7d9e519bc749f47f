// Process-wide state of the loudness analysis, visible for tests and diagnostics.
#pragma once

#include "analysis/gain_analysis.h"

inline constexpr long MAX_ORDER = 10;            // history each filter reads before a sample
inline constexpr long MAX_SAMP_FREQ = 48000;
inline constexpr long MAX_SAMPLES_PER_WINDOW = MAX_SAMP_FREQ / 20 + 1;  // one 50 ms block
inline constexpr int STEPS_per_dB = 100;
inline constexpr int MAX_dB = 120;
inline constexpr int HISTOGRAM_SLOTS = STEPS_per_dB * MAX_dB;

struct GainAnalysisState {
    Uint32_t A[HISTOGRAM_SLOTS];  // track: blocks per 0.01 dB level step
    Uint32_t B[HISTOGRAM_SLOTS];  // album: sum of the track histograms
    Float_t linprebuf[MAX_ORDER * 2];
    Float_t rinprebuf[MAX_ORDER * 2];
    Float_t* linpre;
    Float_t* rinpre;
    Float_t lstepbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER];
    Float_t rstepbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER];
    Float_t* lstep;
    Float_t* rstep;
    Float_t loutbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER];
    Float_t routbuf[MAX_SAMPLES_PER_WINDOW + MAX_ORDER];
    Float_t* lout;
    Float_t* rout;
    long sampleWindow;
    long totsamp;
    double lsum;
    double rsum;
    int freqindex;
};

extern GainAnalysisState gainAnalysis;

// Puts the engine back into its never-initialised state (everything zero, no buffers set).
void resetGainAnalysisState();

// Gain in dB from a level histogram of len bins, or GAIN_NOT_ENOUGH_SAMPLES if it is empty.
Float_t analyzeResult(const Uint32_t* Array, std::size_t len);
