// The sample type the decoders deliver and the loudness analysis reads:
// a double on the 16-bit scale (full scale is 32768).
#pragma once

using Float_t = double;
