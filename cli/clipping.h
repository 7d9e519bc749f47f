// The level arithmetic of the clipping decisions: a change of n steps
// multiplies every sample by 2^(n/4).
#pragma once

#include <cmath>

inline double stepFactor(int steps) { return std::pow(2.0, steps / 4.0); }

// Whether `peak`, raised by `steps`, goes past `limit` (both in one scale:
// 32767 for a peak on the 16-bit scale, 1.0 for a stored peak).
inline bool clipsAt(double peak, int steps, double limit) { return peak * stepFactor(steps) > limit; }

// The largest change that keeps a peak on the 16-bit scale at or below 32767 (-k on a track).
inline int clipFreeSteps16(double maxsample) {
    return static_cast<int>(std::floor(4.0 * std::log10(32767.0 / maxsample) / std::log10(2.0)));
}

// The largest change that keeps a stored peak (full scale 1.0) at or below 1.0 (-k on an album).
inline int clipFreeStepsUnit(double peak) {
    return static_cast<int>(std::floor(-4.0 * std::log10(peak) / std::log10(2.0)));
}
