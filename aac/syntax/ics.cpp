// Individual channel stream: side information, scale factors and spectral
// codewords parsed bit-exactly, and the location of its global_gain.
#include "aac/syntax/ics.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "aac/syntax/huffman.h"
#include "aac/syntax/swb_tables.h"

namespace {

// The long-window band table of the stream, or null (with count 0) when the
// format has none for its sampling frequency.
const uint16_t* longBands(const stream_config& cfg, uint8_t& count) {
    // Index 12 (7350 Hz) shares the 8 kHz bands; 13-15 are reserved.
    unsigned sf = cfg.sf_index == 12 ? 11 : cfg.sf_index;
    // Cleared before the reserved-index return, so a null table comes with no bands and the
    // caller's copy loop does not touch it.
    count = 0;
    if (sf > 11) return nullptr;
    if (cfg.object_type == 23) {
        if (cfg.frameLength == 480) {
            count = num_swb_480_window[sf];
            return swb_offset_480_window[sf];
        }
        count = num_swb_512_window[sf];
        return swb_offset_512_window[sf];
    }
    // Both frame lengths share one offset table and differ in the band count; window_grouping_info
    // closes the last band at the frame length.
    count = cfg.frameLength == 960 ? num_swb_960_window[sf] : num_swb_1024_window[sf];
    return swb_offset_1024_window[sf];
}

// Appends the gain record of the field whose 8 bits end at the reader's position.
uint8_t recordGain(const bitfile& ld, uint8_t channel, uint8_t gain, GainFixupSink* sink) {
    // Needs the reader directly after the 8 gain bits; p is then the position of the field's first
    // bit.
    uint64_t p = ld.consumed() - 8;
    // A field that runs past the end of the unit is not a field of this unit:
    // rewriting it would touch bytes of whatever follows.
    if (p + 8 > 8ull * ld.size()) return AAC_BUFFER_TOO_SMALL;
    // Tested after the bounds check, so a truncated field is an error even when its value is zero
    // or nothing is being recorded.
    if (gain == 0 || !sink) return AAC_OK;
    GainFixup f;
    f.sampleId = sink->sampleId;
    f.sample_offset = (uint32_t)(p / 8);
    // With p = 13 the field starts in byte 1 and bit_offset is 3: the low 3 bits of byte 1, then
    // the high 5 bits of byte 2.
    f.bit_offset = (uint8_t)((8 - p % 8) % 8);
    f.channel = channel;
    f.orig_gain = gain;
    try {
        sink->add(f);
    } catch (const std::bad_alloc&) {
        return AAC_NO_MEMORY;
    }
    return AAC_OK;
}

// Splits the bands of each window group into runs that share a codebook. The runs drive
// spectral_data, while the per-band copy in sfb_cb tells scale_factor_data how to read each band.
uint8_t section_data(const stream_config& cfg, ic_stream& ics, bitfile& ld) {
    const bool shortWin = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
    const unsigned sectBits = shortWin ? 3 : 5;
    // The all-ones length, 7 for short windows and 31 for long ones, means that another length
    // field follows and is added: 31, 31, 5 gives 67 bands.
    const uint32_t escVal = (1u << sectBits) - 1;
    const unsigned cbBits = cfg.aacSectionDataResilienceFlag ? 5 : 4;
    for (unsigned g = 0; g < ics.num_window_groups; ++g) {
        unsigned k = 0, i = 0;
        while (k < ics.max_sfb) {
            // Checked for each section because zero bits past the end would otherwise be read as
            // further sections of codebook 0 and length 0.
            if (ld.error() || ld.no_more_reading()) return AAC_BUFFER_TOO_SMALL;
            uint8_t cb = (uint8_t)ld.read(cbBits);
            // Kept for scale_factor_data, whose resilient layout has extra noise fields when this
            // is set.
            if (cb == 13) ics.noise_used = 1;
            unsigned length = 0;
            // In the resilient syntax these codebooks carry no length field; each such section
            // covers one band.
            if (cfg.aacSectionDataResilienceFlag && (cb == 11 || cb >= 16)) {
                length = 1;
            } else {
                uint32_t inc = ld.read(sectBits);
                while (inc == escVal) {
                    length += inc;
                    inc = ld.read(sectBits);
                    if (length >= 120) break;  // already out of range; stop reading
                }
                length += inc;
            }
            // Tested before the arrays are written. A zero-length section leaves k in place but
            // still uses up an index, so the limit on i also ends a run of them.
            if (k + length >= 120 || i >= 120) return AAC_INDEX_RANGE;
            ics.sect_cb[g][i] = cb;
            ics.sect_start[g][i] = (uint16_t)k;
            ics.sect_end[g][i] = (uint16_t)(k + length);
            for (unsigned b = k; b < k + length; ++b) ics.sfb_cb[g][b] = cb;
            k += length;
            ++i;
        }
        ics.num_sec[g] = (uint8_t)i;
    }
    return AAC_OK;
}

uint8_t scale_factor_data(const stream_config& cfg, ic_stream& ics, bitfile& ld) {
    // This branch leaves scale_factors alone; the lengths read here let individual_channel_stream
    // skip the coded blocks after the later side information.
    if (cfg.aacScalefactorDataResilienceFlag) {
        // Only the side information of the reversible codes; their blocks are passed over later.
        ics.sf_concealment = (uint8_t)ld.read1();
        ics.rev_global_gain = (uint8_t)ld.read(8);
        ics.length_of_rvlc_sf =
            (uint16_t)ld.read(ics.window_sequence == EIGHT_SHORT_SEQUENCE ? 11 : 9);
        if (ics.noise_used) {
            ics.dpcm_noise_nrg = (uint16_t)ld.read(9);
            ics.length_of_rvlc_sf = (uint16_t)(ics.length_of_rvlc_sf - 9);
        }
        ics.sf_escapes_present = (uint8_t)ld.read1();
        if (ics.sf_escapes_present) ics.length_of_rvlc_escapes = (uint8_t)ld.read(8);
        if (ics.noise_used) ics.dpcm_noise_last_position = (uint16_t)ld.read(9);
        return AAC_OK;
    }
    // Three running values, each coded as differences from the last band of its own kind and
    // carried across groups. With a global_gain of 100, sf starts at 100 and noise at 10; a
    // codeword of index 62 adds 2.
    int sf = ics.global_gain;
    int is = 0;
    int noise = ics.global_gain - 90;
    bool firstNoise = true;
    for (unsigned g = 0; g < ics.num_window_groups; ++g) {
        for (unsigned b = 0; b < ics.max_sfb; ++b) {
            switch (ics.sfb_cb[g][b]) {
            // A band of codebook 0 has no codeword in the stream, and sf keeps its value for the
            // next coded band.
            case 0:
                ics.scale_factors[g][b] = 0;
                break;
            // Intensity stereo positions start from 0 rather than from the gain and may go
            // negative, so the 0-255 test does not apply to them.
            case 14:
            case 15:
                is += huffman_scale_factor(ld) - 60;
                ics.scale_factors[g][b] = (int16_t)is;
                break;
            case 13:
                if (firstNoise) {
                    // The first noise band of the stream has a plain 9-bit value instead of a
                    // codeword: 300 adds 44, taking a start of 10 to 54.
                    noise += (int)ld.read(9) - 256;
                    firstNoise = false;
                } else {
                    noise += huffman_scale_factor(ld) - 60;
                }
                ics.scale_factors[g][b] = (int16_t)noise;
                break;
            default:
                sf += huffman_scale_factor(ld) - 60;
                // Tested after each difference, so a running value that leaves 0-255 ends the
                // parse even if later differences would bring it back.
                if (sf < 0 || sf > 255) return AAC_SCALEFACTOR_RANGE;
                ics.scale_factors[g][b] = (int16_t)sf;
                break;
            }
        }
    }
    return AAC_OK;
}

uint8_t pulse_data(ic_stream& ics, bitfile& ld) {
    pulse_info& p = ics.pul;
    p.number_pulse = (uint8_t)ld.read(2);
    p.pulse_start_sfb = (uint8_t)ld.read(6);
    // A start equal to num_swb passes, since swb_offset has a closing entry there; in a long
    // window that entry is the frame length, which checkPulsePositions refuses.
    if (p.pulse_start_sfb > ics.num_swb) return AAC_MAX_SFB;
    // The field holds the number of pulses less one, so 0-3 stands for 1-4 pulses.
    for (unsigned i = 0; i <= p.number_pulse; ++i) {
        p.pulse_offset[i] = (uint8_t)ld.read(5);
        p.pulse_amp[i] = (uint8_t)ld.read(4);
    }
    return AAC_OK;
}

uint8_t checkPulsePositions(const stream_config& cfg, const ic_stream& ics) {
    const pulse_info& p = ics.pul;
    unsigned k = ics.swb_offset[p.pulse_start_sfb];
    for (unsigned i = 0; i <= p.number_pulse; ++i) {
        k += p.pulse_offset[i];
        if (k >= cfg.frameLength) return AAC_INDEX_RANGE;
    }
    return AAC_OK;
}

// Consumes the codewords of each section in stream order. Without stats they are skipped and with
// stats they are decoded, but the same number of bits is used either way.
uint8_t spectral_data(const ic_stream& ics, bitfile& ld, WalkStats* stats) {
    int16_t values[4];
    for (unsigned g = 0; g < ics.num_window_groups; ++g) {
        for (unsigned i = 0; i < ics.num_sec[g]; ++i) {
            uint8_t cb = ics.sect_cb[g][i];
            // Zero, noise and intensity bands have no spectral codewords, so reading any here
            // would put the rest of the unit out of step.
            if (cb == 0 || cb == 13 || cb == 14 || cb == 15) continue;
            const unsigned step = cb < 5 ? 4 : 2;
            // For short windows these offsets already span all windows of the group, so one
            // section covers its bands in each of them.
            const unsigned start = ics.sect_sfb_offset[g][ics.sect_start[g][i]];
            const unsigned end = ics.sect_sfb_offset[g][ics.sect_end[g][i]];
            if (end <= start) continue;
            // Codebooks 1-4 code four lines per codeword and the others two; a partial codeword
            // counts as a whole one, so 10 lines at step 4 take 3.
            const unsigned codewords = (end - start + step - 1) / step;
            if (!stats) {
                // Only the bits matter to the walk: no values are produced.
                uint8_t r = huffman_spectral_skip(cb, ld, codewords);
                if (r) return r;
                continue;
            }
            for (unsigned k = 0; k < codewords; ++k) {
                uint8_t r = huffman_spectral_data(cb, ld, values);
                if (r) return r;
                // In these codebooks a magnitude of 16 or more comes from an escape sequence, so
                // testing the decoded values counts the escapes.
                if (cb == 11 || cb >= 16)
                    stats->escapes += (std::abs(values[0]) >= 16) + (std::abs(values[1]) >= 16);
            }
        }
    }
    return AAC_OK;
}

uint8_t reordered_spectral_data(const ic_stream& ics, bitfile& ld) {
    if (ics.length_of_reordered_spectral_data == 0) return AAC_OK;
    // A non-empty block has to hold at least its longest codeword, so lengths that contradict this
    // are refused before the skip.
    if (ics.length_of_longest_codeword == 0 ||
        ics.length_of_reordered_spectral_data < ics.length_of_longest_codeword)
        return AAC_HUFFMAN;
    // The reordered codewords are not decoded; their total length is enough to reach the end of
    // the block.
    ld.skip(ics.length_of_reordered_spectral_data);
    return AAC_OK;
}

}  // namespace

// Derives the window groups and band edges from window_sequence, scale_factor_grouping and the
// stream configuration. swb_offset holds the edges within one window, sect_sfb_offset those within
// a whole group.
void window_grouping_info(const stream_config& cfg, ic_stream& ics) {
    if (ics.window_sequence != EIGHT_SHORT_SEQUENCE) {
        ics.num_windows = 1;
        ics.num_window_groups = 1;
        ics.window_group_length[0] = 1;
        uint8_t count = 0;
        const uint16_t* bands = longBands(cfg, count);
        ics.num_swb = count;
        for (unsigned i = 0; i < count; ++i) ics.swb_offset[i] = ics.sect_sfb_offset[0][i] = bands[i];
        // Closes the last band. With no band table this is entry 0 and num_swb is 0, so ics_info
        // accepts no max_sfb but 0.
        ics.swb_offset[count] = ics.sect_sfb_offset[0][count] = cfg.frameLength;
        return;
    }
    ics.num_windows = 8;
    ics.num_window_groups = 1;
    ics.window_group_length[0] = 1;
    for (unsigned i = 0; i < 7; ++i) {
        // The top bit belongs to the second window, and a set bit joins a window to the one before
        // it: 1100110 gives groups of 3, 1, 3 and 1 windows.
        if (ics.scale_factor_grouping & (1u << (6 - i)))
            ++ics.window_group_length[ics.num_window_groups - 1];
        else
            ics.window_group_length[ics.num_window_groups++] = 1;
    }
    unsigned sf = cfg.sf_index == 12 ? 11 : cfg.sf_index;
    // Short windows exist only in the 1024- and 960-line frames.
    if (sf > 11 || cfg.object_type == 23) {
        // With no bands, ics_info refuses any non-zero max_sfb.
        ics.num_swb = 0;
        ics.swb_offset[0] = (uint16_t)(cfg.frameLength / 8);
        for (unsigned g = 0; g < ics.num_window_groups; ++g) ics.sect_sfb_offset[g][0] = 0;
        return;
    }
    const uint8_t count = num_swb_128_window[sf];
    const uint16_t* bands = swb_offset_128_window[sf];
    ics.num_swb = count;
    for (unsigned i = 0; i < count; ++i) ics.swb_offset[i] = bands[i];
    ics.swb_offset[count] = (uint16_t)(cfg.frameLength / 8);
    for (unsigned g = 0; g < ics.num_window_groups; ++g) {
        unsigned offset = 0;
        for (unsigned i = 0; i < count; ++i) {
            ics.sect_sfb_offset[g][i] = (uint16_t)offset;
            // A band takes its width once for each window of the group: 4 lines in a group of 3
            // windows fill 12.
            offset += (unsigned)(ics.swb_offset[i + 1] - ics.swb_offset[i]) * ics.window_group_length[g];
        }
        ics.sect_sfb_offset[g][count] = (uint16_t)offset;
    }
}

uint8_t ltp_data(const stream_config& cfg, const ic_stream& ics, ltp_info& ltp, bitfile& ld) {
    if (cfg.object_type == 23) {
        ltp.lag_update = (uint8_t)ld.read1();
        ltp.lag = ltp.lag_update ? (uint16_t)ld.read(10) : 0;
    } else {
        ltp.lag = (uint16_t)ld.read(11);
    }
    // An 11-bit lag reaches 2047, so this can fail at 960 lines, where the limit is 1920, but not
    // at 1024, where it is 2048.
    if (ltp.lag > 2u * cfg.frameLength) return AAC_LTP_LAG;
    ltp.coef = (uint8_t)ld.read(3);
    if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) {
        for (unsigned w = 0; w < ics.num_windows; ++w) {
            ltp.short_used[w] = (uint8_t)ld.read1();
            if (ltp.short_used[w]) {
                ltp.short_lag_present[w] = (uint8_t)ld.read1();
                if (ltp.short_lag_present[w]) ltp.short_lag[w] = (uint8_t)ld.read(4);
            }
        }
    } else {
        // There is one flag per band up to max_sfb but at most 40, so max_sfb must have been read
        // before this.
        ltp.last_band = std::min<uint8_t>(ics.max_sfb, 40);
        for (unsigned b = 0; b < ltp.last_band; ++b) ltp.long_used[b] = (uint8_t)ld.read1();
    }
    return AAC_OK;
}

uint8_t ics_info(const stream_config& cfg, ic_stream& ics, bitfile& ld, uint8_t common_window) {
    ld.read1();  // reserved
    ics.window_sequence = (uint8_t)ld.read(2);
    ics.window_shape = (uint8_t)ld.read1();
    if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) {
        ics.max_sfb = (uint8_t)ld.read(4);
        ics.scale_factor_grouping = (uint8_t)ld.read(7);
    } else {
        ics.max_sfb = (uint8_t)ld.read(6);
    }
    // Has to follow the window fields it reads and precede the max_sfb test, because it sets
    // num_swb.
    window_grouping_info(cfg, ics);
    if (ics.max_sfb > ics.num_swb) return AAC_MAX_SFB;
    // Short windows have no prediction fields, so the next bit already belongs to what follows.
    if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) return AAC_OK;

    ics.predictor_data_present = (uint8_t)ld.read1();
    if (!ics.predictor_data_present) return AAC_OK;
    if (cfg.object_type == 1) {
        unsigned sf = cfg.sf_index == 12 ? 11 : cfg.sf_index;
        uint8_t limit = sf > 11 ? 0 : max_pred_sfb[sf];
        // The stream holds one flag per band up to the smaller of max_sfb and the frequency's
        // limit; another count would shift all later fields.
        ics.pred.limit = std::min(ics.max_sfb, limit);
        ics.pred.predictor_reset = (uint8_t)ld.read1();
        if (ics.pred.predictor_reset) ics.pred.predictor_reset_group_number = (uint8_t)ld.read(5);
        for (unsigned b = 0; b < ics.pred.limit; ++b) ics.pred.prediction_used[b] = (uint8_t)ld.read1();
    } else if (!isErrorResilient(cfg)) {
        ics.ltp.data_present = (uint8_t)ld.read1();
        if (ics.ltp.data_present) {
            uint8_t r = ltp_data(cfg, ics, ics.ltp, ld);
            if (r) return r;
        }
        // A pair sharing its window information has one ics_info for both channels, so the second
        // channel's prediction data follows the first's here.
        if (common_window) {
            ics.ltp2.data_present = (uint8_t)ld.read1();
            if (ics.ltp2.data_present) return ltp_data(cfg, ics, ics.ltp2, ld);
        }
    } else if (!common_window) {
        ics.ltp.data_present = (uint8_t)ld.read1();
        if (ics.ltp.data_present) return ltp_data(cfg, ics, ics.ltp, ld);
    }
    return AAC_OK;
}

void tns_data(const ic_stream& ics, tns_info& tns, bitfile& ld) {
    const bool shortWin = ics.window_sequence == EIGHT_SHORT_SEQUENCE;
    for (unsigned w = 0; w < ics.num_windows; ++w) {
        // The filter count takes 1 bit in a short window and 2 in a long one; a window without
        // filters has no further fields.
        tns.n_filt[w] = (uint8_t)ld.read(shortWin ? 1 : 2);
        if (!tns.n_filt[w]) continue;
        tns.coef_res[w] = (uint8_t)ld.read1();
        const unsigned startBits = tns.coef_res[w] ? 4 : 3;
        for (unsigned f = 0; f < tns.n_filt[w]; ++f) {
            tns.length[w][f] = (uint8_t)ld.read(shortWin ? 4 : 6);
            tns.order[w][f] = (uint8_t)ld.read(shortWin ? 3 : 5);
            // A filter of order 0 ends here, with no direction, compression or coefficient bits.
            if (!tns.order[w][f]) continue;
            tns.direction[w][f] = (uint8_t)ld.read1();
            tns.coef_compress[w][f] = (uint8_t)ld.read1();
            // Coefficients take 4 or 3 bits by resolution, less one when compressed, so their
            // width is 2 to 4 bits.
            const unsigned coefBits = startBits - tns.coef_compress[w][f];
            for (unsigned i = 0; i < tns.order[w][f]; ++i) tns.coef[w][f][i] = (uint8_t)ld.read(coefBits);
        }
    }
}

// Parses one channel in bitstream order, where each step depends on fields read before it. With a
// common window the caller must already have filled the window information in ics. The gain is
// recorded first, so a failure further on leaves its record in the sink.
uint8_t individual_channel_stream(const stream_config& cfg, const element& ele, bitfile& ld,
                                  ic_stream& ics, uint8_t channel, GainFixupSink* sink, WalkStats* stats) {
    uint8_t r;
    ics.global_gain = (uint8_t)ld.read(8);
    if ((r = recordGain(ld, channel, ics.global_gain, sink))) return r;
    if (!ele.common_window && (r = ics_info(cfg, ics, ld, 0))) return r;
    if ((r = section_data(cfg, ics, ld))) return r;
    if ((r = scale_factor_data(cfg, ics, ld))) return r;

    ics.pulse_data_present = (uint8_t)ld.read1();
    if (ics.pulse_data_present && (r = pulse_data(ics, ld))) return r;
    ics.tns_data_present = (uint8_t)ld.read1();
    // The filter data sits here in ordinary streams; in error-resilient ones just the flag does,
    // and the data is read after the resilience side information.
    if (ics.tns_data_present && !isErrorResilient(cfg)) tns_data(ics, ics.tns, ld);
    ics.gain_control_data_present = (uint8_t)ld.read1();
    if (ics.gain_control_data_present) return AAC_GAIN_CONTROL;

    if (cfg.aacSpectralDataResilienceFlag) {
        ics.length_of_reordered_spectral_data = (uint16_t)ld.read(14);
        const uint16_t cap = cfg.channelConfiguration == 2 ? 6144 : 12288;
        // The capped value is what reordered_spectral_data later skips, so this also limits how
        // far the reader moves.
        if (ics.length_of_reordered_spectral_data > cap) ics.length_of_reordered_spectral_data = cap;
        ics.length_of_longest_codeword = (uint8_t)ld.read(6);
        if (ics.length_of_longest_codeword >= 49) ics.length_of_longest_codeword = 49;
    }
    if (cfg.aacScalefactorDataResilienceFlag) {
        // Passes over the reversible scale factor codes and then their escapes, using the lengths
        // scale_factor_data stored; the filter data read next begins after both.
        if (ics.length_of_rvlc_sf > 0) ld.skip(ics.length_of_rvlc_sf);
        if (ics.sf_escapes_present && ics.length_of_rvlc_escapes > 0) ld.skip(ics.length_of_rvlc_escapes);
    }
    if (isErrorResilient(cfg) && ics.tns_data_present) tns_data(ics, ics.tns, ld);

    r = cfg.aacSpectralDataResilienceFlag ? reordered_spectral_data(ics, ld) : spectral_data(ics, ld, stats);
    if (r) return r;
    // Counted once the spectral data has parsed, so a stream that failed earlier adds nothing to
    // these totals.
    if (stats) {
        ++stats->streams;
        if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) ++stats->shortStreams;
        for (unsigned g = 0; g < ics.num_window_groups; ++g)
            for (unsigned i = 0; i < ics.num_sec[g]; ++i) ++stats->sections[ics.sect_cb[g][i] & 31];
        stats->tns += ics.tns_data_present;
        stats->pulse += ics.pulse_data_present;
        stats->prediction += ics.predictor_data_present;
        stats->ltp += (channel == 0 ? ics.ltp : ics.ltp2).data_present;
    }

    if (ics.pulse_data_present) {
        // Pulses need a long window; this is tested after the stream's bits have been consumed, so
        // the reader already stands at its end when the error is returned.
        if (ics.window_sequence == EIGHT_SHORT_SEQUENCE) return AAC_PULSE_IN_SHORT;
        if ((r = checkPulsePositions(cfg, ics))) return r;
    }
    return AAC_OK;
}
