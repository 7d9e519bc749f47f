// Parse records and entry points for one AAC individual channel stream.
#pragma once

#include <cstdint>

#include "aac/syntax/gainfixup.h"
#include "aac/syntax/streamconfig.h"
#include "aac/syntax/bitreader.h"
#include "aac/syntax/walkstats.h"

enum : uint8_t {
    ONLY_LONG_SEQUENCE = 0,
    LONG_START_SEQUENCE = 1,
    EIGHT_SHORT_SEQUENCE = 2,
    LONG_STOP_SEQUENCE = 3,
};

// Result codes of the walker; the numbers are those of the decoder library's errors.
enum : uint8_t {
    AAC_OK = 0,
    AAC_GAIN_CONTROL = 1,         // gain control data present
    AAC_PULSE_IN_SHORT = 2,       // pulse coding in a short-window stream
    AAC_SCALEFACTOR_RANGE = 4,    // a band's scale factor leaves 0..255
    AAC_COUPLING = 6,             // coupling channel element
    AAC_ER_CHANNEL_CONFIG = 7,    // error-resilient frame with channel configuration 0 or > 7
    AAC_HUFFMAN = 10,             // undecodable codeword, bad reordered-data lengths
    AAC_CHANNELS = 12,            // no channel element, or more than 32
    AAC_BUFFER_TOO_SMALL = 14,    // the walk ran past the end of the access unit
    AAC_INDEX_RANGE = 15,         // section or pulse outside its array
    AAC_MAX_SFB = 16,             // more bands coded than exist
    AAC_LTP_LAG = 18,             // LTP lag beyond twice the frame length
    AAC_SBR_FILL = 24,            // SBR fill element not following a channel element
    AAC_NO_MEMORY = 232,          // a gain record cannot be allocated
};

struct pulse_info {
    uint8_t number_pulse;
    uint8_t pulse_start_sfb;
    uint8_t pulse_offset[4];
    uint8_t pulse_amp[4];
};

struct tns_info {
    uint8_t n_filt[8];
    uint8_t coef_res[8];
    uint8_t length[8][4];
    uint8_t order[8][4];
    uint8_t direction[8][4];
    uint8_t coef_compress[8][4];
    uint8_t coef[8][4][32];
};

struct pred_info {
    uint8_t limit;
    uint8_t predictor_reset;
    uint8_t predictor_reset_group_number;
    uint8_t prediction_used[51];
};

struct ltp_info {
    uint8_t last_band;
    uint8_t data_present;
    uint16_t lag;
    uint8_t lag_update;
    uint8_t coef;
    uint8_t long_used[51];
    uint8_t short_used[8];
    uint8_t short_lag_present[8];
    uint8_t short_lag[8];
};

// Parse state of one channel stream; zeroed at the start of every channel element.
struct ic_stream {
    uint8_t max_sfb, num_swb;
    uint8_t num_windows, num_window_groups, window_group_length[8];
    uint8_t window_sequence, window_shape, scale_factor_grouping;
    uint16_t swb_offset[52];
    uint16_t sect_sfb_offset[8][120];
    uint8_t sect_cb[8][120];
    uint16_t sect_start[8][120];
    uint16_t sect_end[8][120];
    uint8_t num_sec[8];
    uint8_t sfb_cb[8][120];
    uint8_t global_gain;
    int16_t scale_factors[8][51];
    uint8_t ms_mask_present;
    uint8_t ms_used[8][51];
    uint8_t noise_used;
    uint8_t pulse_data_present, tns_data_present, gain_control_data_present, predictor_data_present;
    pulse_info pul;
    tns_info tns;
    pred_info pred;
    ltp_info ltp, ltp2;
    uint16_t length_of_reordered_spectral_data;
    uint8_t length_of_longest_codeword;
    uint8_t sf_concealment, rev_global_gain;
    uint16_t length_of_rvlc_sf, dpcm_noise_nrg;
    uint8_t sf_escapes_present, length_of_rvlc_escapes;
    uint16_t dpcm_noise_last_position;
};

// One channel element's parse record.
struct element {
    uint8_t channel;
    int16_t paired_channel;
    uint8_t element_instance_tag;
    uint8_t common_window;
    ic_stream ics1, ics2;
};

// Error-resilient object types (17 and above) drop element ids and move some fields.
inline bool isErrorResilient(const stream_config& c) { return c.object_type >= 17; }

// Parses one channel stream to its last bit. channel is 0 for a single channel,
// an LFE or the first stream of a pair, 1 for the second of a pair. Every
// non-zero global_gain is added to sink (which may be null: nothing is recorded).
uint8_t individual_channel_stream(const stream_config& cfg, const element& ele, bitfile& ld,
                                  ic_stream& ics, uint8_t channel, GainFixupSink* sink,
                                  WalkStats* stats = nullptr);
uint8_t ics_info(const stream_config& cfg, ic_stream& ics, bitfile& ld, uint8_t common_window);
uint8_t ltp_data(const stream_config& cfg, const ic_stream& ics, ltp_info& ltp, bitfile& ld);
void tns_data(const ic_stream& ics, tns_info& tns, bitfile& ld);
void window_grouping_info(const stream_config& cfg, ic_stream& ics);
