// Scale factor band tables of AAC, by sampling frequency index 0-11.
#pragma once

#include <cstdint>

extern const uint8_t num_swb_1024_window[12];
extern const uint8_t num_swb_960_window[12];
extern const uint8_t num_swb_128_window[12];
extern const uint8_t num_swb_512_window[12];
extern const uint8_t num_swb_480_window[12];
extern const uint8_t max_pred_sfb[12];

// First spectral line of each band (the band count from the tables above);
// null where no table exists for the index.
extern const uint16_t* const swb_offset_1024_window[12];
extern const uint16_t* const swb_offset_128_window[12];
extern const uint16_t* const swb_offset_512_window[12];
extern const uint16_t* const swb_offset_480_window[12];
