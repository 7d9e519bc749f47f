// Equal-loudness filter coefficients for the nine supported sample rates.
#pragma once

#include "base/sample.h"

inline constexpr int GAIN_RATE_COUNT = 9;
inline constexpr int YULE_ORDER = 10;
inline constexpr int BUTTER_ORDER = 2;

// Rates in table-row order.
extern const long gainRates[GAIN_RATE_COUNT];
// Rows stored interleaved as b0, a1, b1, a2, b2, ...
extern const Float_t ABYule[GAIN_RATE_COUNT][1 + 2 * YULE_ORDER];
extern const Float_t ABButter[GAIN_RATE_COUNT][1 + 2 * BUTTER_ORDER];
