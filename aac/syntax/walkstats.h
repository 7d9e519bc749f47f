// Counts of the coding tools a walk met.
#pragma once

// For tests and developer tools; the walk fills it only when asked to.
struct WalkStats {
    unsigned long streams = 0;        // channel streams parsed
    unsigned long shortStreams = 0;   // of them with eight short windows
    unsigned long sections[32] = {};  // sections by codebook
    unsigned long escapes = 0;        // escape sequences read
    unsigned long msMask = 0;         // common-window pairs with M/S data per band (mask 1) or all (2)
    unsigned long tns = 0, pulse = 0;
    unsigned long prediction = 0;  // predictor_data_present (Main prediction or LTP follows)
    unsigned long ltp = 0;         // LTP data present for the stream
    unsigned long fill = 0, dse = 0, pce = 0;
};
