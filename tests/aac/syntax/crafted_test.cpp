// Crafted access units: each refusal gives its result code, every passed-over
// element is skipped bit-exactly, and gain records sit where the fields are.
#include <functional>
#include <memory>

#include "aac/syntax/rawblock.h"
#include "walk_test_util.h"

namespace {

// The base configuration for most cases. Fields not set here keep their stream_config defaults,
// and cases that need another setup change a copy.
stream_config lc44() {
    stream_config c;
    c.object_type = 2;
    c.sf_index = 4;  // 44.1 kHz: 49 long bands, 14 short bands
    c.frameLength = 1024;
    c.channelConfiguration = 2;
    return c;
}

// The configuration is taken by value, so the caller's stays as it was. The channel configuration
// matters for the error-resilient types, where it selects the element sequence in place of ids.
stream_config withType(stream_config c, uint8_t type, uint8_t channelConfiguration = 2) {
    c.object_type = type;
    c.channelConfiguration = channelConfiguration;
    return c;
}

enum : uint32_t { SCE = 0, CPE = 1, CCE = 2, LFE = 3, DSE = 4, PCE = 5, FIL = 6, END = 7 };

// Writes 11 bits. Six bits for maxSfb leave room for values above the 49 bands of the table, which
// the refusal cases need. With predictor set, the caller must write the prediction or LTP data
// that follows.
void icsInfoLong(BitWriter& b, unsigned maxSfb, unsigned predictor = 0) {
    b.put(0, 1);  // reserved
    b.put(0, 2);  // ONLY_LONG_SEQUENCE
    b.put(0, 1);  // window shape
    b.put(maxSfb, 6);
    b.put(predictor, 1);
}

// Writes 15 bits. The grouping bits stand for windows 1 to 7, highest bit first, and a set bit
// joins a window to the one before it. 0b1101110 joins 1 and 2 to 0, starts anew at 3, joins 4 to
// 6, and starts anew at 7: lengths 3, 4, 1.
void icsInfoShort(BitWriter& b, unsigned maxSfb, unsigned grouping) {
    b.put(0, 1);
    b.put(2, 2);  // EIGHT_SHORT_SEQUENCE
    b.put(0, 1);
    b.put(maxSfb, 4);
    b.put(grouping, 7);
}

// pulse, tns and gain control flags all clear
void noTools(BitWriter& b) { b.put(0, 3); }

// A channel stream with no coded bands.
void emptyIcs(BitWriter& b, unsigned gain, bool withInfo = true) {
    b.put(gain, 8);
    if (withInfo) icsInfoLong(b, 0);
    noTools(b);
}

// Takes 29 bits: 7 for id and tag, then the 22 of the channel stream. Tests that work out bit
// positions depend on this length.
void emptySce(BitWriter& b, unsigned gain = 100) {
    b.put(SCE, 3);
    b.put(0, 4);
    emptyIcs(b, gain);
}

// One long band of codebook 1 with a scale factor difference, all-zero spectrum.
void oneBandSce(BitWriter& b, unsigned gain, int sfDiff) {
    b.put(SCE, 3);
    b.put(0, 4);
    b.put(gain, 8);
    icsInfoLong(b, 1);
    b.put(1, 4);  // section codebook 1
    b.put(1, 5);  // one band
    b.sf(sfDiff);
    noTools(b);
    // Codebook 1 holds signed values from -1 to 1, so zero has digit 1 in each of four base-3
    // places: 27 + 9 + 3 + 1 = 40.
    b.put(aacSpecCodes1[40], aacSpecBits1[40]);  // band 0 has 4 lines: one quadruple of zeros
}

// The padding counts as part of the unit: a clean walk must consume the aligned length, not stop
// right after the three id bits.
void end(BitWriter& b) {
    b.put(END, 3);
    b.align();
}

// One unit to build and the result it must give. The name becomes part of the test name, so it
// must be unique and use only letters, digits and underscores.
struct Case {
    std::string name;
    stream_config cfg;
    std::function<void(BitWriter&)> build;
    uint8_t error;
    // Looked at only when error is 0, so a failing case passes or fails on its result code alone.
    bool exactEnd = true;  // on success the walk ends exactly at the last written bit
};

// The builders run later, inside the tests, when the loops here have ended. Loop values such as
// ext, esc and lag are therefore captured by value; a reference would dangle.
std::vector<Case> cases() {
    const stream_config lc = lc44();
    std::vector<Case> c;
    // The raw block by itself accepts this unit, as the last test shows. The refusal for having no
    // channel element appears only through quelmorWalk.
    c.push_back({"end_only", lc, [](BitWriter& b) { end(b); }, AAC_CHANNELS});
    c.push_back({"sce", lc, [](BitWriter& b) { emptySce(b); end(b); }, 0});
    c.push_back({"coupling_after_channel", lc, [](BitWriter& b) {
                     emptySce(b);
                     b.put(CCE, 3);
                     // The zero bits give the coupling element something to follow it, so the
                     // result cannot come from running out of data.
                     b.put(0, 32);
                 }, AAC_COUPLING});
    // A data element does not count as the channel element that an SBR fill has to follow. The
    // count of 2 covers 16 bits: the 4-bit extension type 13 and 12 more.
    c.push_back({"sbr_fill_after_dse", lc, [](BitWriter& b) {
                     b.put(DSE, 3); b.put(0, 4); b.put(0, 1); b.put(0, 8);
                     b.put(FIL, 3); b.put(2, 4); b.put(13, 4); b.put(0, 12);
                     emptySce(b); end(b);
                 }, AAC_SBR_FILL});
    for (uint32_t ext : {13u, 14u}) {
        c.push_back({"sbr_fill_after_sce_" + std::to_string(ext), lc, [ext](BitWriter& b) {
                         emptySce(b);
                         // Three bytes are 24 bits: 4 for the extension type and 20 of payload.
                         // After a channel element both types are passed over.
                         b.put(FIL, 3); b.put(3, 4); b.put(ext, 4); b.put(0xABCDE, 20);
                         end(b);
                     }, 0});
    }
    c.push_back({"sbr_fill_after_cpe", lc, [](BitWriter& b) {
                     b.put(CPE, 3); b.put(0, 4); b.put(0, 1);
                     emptyIcs(b, 90); emptyIcs(b, 91);
                     b.put(FIL, 3); b.put(1, 4); b.put(13, 4); b.put(0, 4);
                     end(b);
                 }, 0});
    // A count of 15 is an escape: the next byte is added and one taken off, so 15 + 0 - 1 = 14 and
    // 15 + 255 - 1 = 269.
    for (uint32_t esc : {0u, 255u}) {
        c.push_back({"fill_escaped_count_" + std::to_string(esc), lc, [esc](BitWriter& b) {
                         b.put(FIL, 3); b.put(15, 4); b.put(esc, 8);
                         // The payload is all ones, so its type nibble is 15 and no channel need
                         // come first. A skip that stopped a byte early would read 111, the END
                         // id, and finish before the SCE.
                         for (unsigned i = 0; i < 14 + esc; ++i) b.put(0xFF, 8);  // 14 or 269 bytes
                         emptySce(b); end(b);
                     }, 0});
    }
    c.push_back({"dse_escaped_count_aligned", lc, [](BitWriter& b) {
                     emptySce(b);  // leaves the DSE at an odd bit position
                     // The first count of 255 adds a second byte, giving 265 bytes. The header
                     // ends at bit 29 + 24 = 53, and the set alignment flag moves the data to bit
                     // 56.
                     b.put(DSE, 3); b.put(5, 4); b.put(1, 1); b.put(255, 8); b.put(10, 8);
                     b.align();
                     for (unsigned i = 0; i < 265; ++i) b.put(0xE0, 8);
                     emptySce(b); end(b);
                 }, 0});
    c.push_back({"pce_between_channels", lc, [](BitWriter& b) {
                     emptySce(b);
                     b.put(PCE, 3);
                     b.put(1, 4); b.put(1, 2); b.put(4, 4);
                     b.put(2, 4); b.put(1, 4); b.put(1, 4);  // front, side, back
                     b.put(1, 2); b.put(1, 3); b.put(1, 4);  // lfe, assoc data, coupling
                     b.put(1, 1); b.put(3, 4);               // mono mixdown
                     b.put(1, 1); b.put(2, 4);               // stereo mixdown
                     b.put(1, 1); b.put(3, 2); b.put(1, 1);  // matrix mixdown
                     // Four five-bit entries cover 2 front, 1 side and 1 back element. The LFE and
                     // associated data entries take four bits each, and the coupling entry takes
                     // five.
                     for (int i = 0; i < 4; ++i) b.put(0x1F, 5);
                     b.put(0xF, 4); b.put(0xF, 4);
                     b.put(0x1F, 5);
                     // The comment length starts on a byte boundary. Leaving out this step would
                     // shift the length and everything after it.
                     b.align();
                     b.put(3, 8); b.put(0xFFFFFF, 24);  // comment bytes
                     emptySce(b); end(b);
                 }, 0});
    // With the next case this pins the limit from both sides: 32 channel elements pass and one
    // more is refused.
    c.push_back({"thirty_third_channel_element", lc, [](BitWriter& b) {
                     for (int i = 0; i < 33; ++i) emptySce(b);
                     end(b);
                 }, AAC_CHANNELS});
    c.push_back({"thirty_two_channel_elements", lc, [](BitWriter& b) {
                     for (int i = 0; i < 32; ++i) emptySce(b);
                     end(b);
                 }, 0});
    c.push_back({"cut_in_section_data", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8);
                     icsInfoLong(b, 5);  // 26 bits written; bands follow in the missing bytes
                 }, AAC_BUFFER_TOO_SMALL, false});
    c.push_back({"cut_before_end", lc, [](BitWriter& b) {
                     emptySce(b);  // 25 bits: the END id would be read as zeros past the unit
                     // Six elements fill 174 bits and the single bit after them makes 175, which
                     // fit in 22 bytes. The next three-bit id starts at bit 174 and so crosses the
                     // end at bit 176.
                     for (int i = 0; i < 5; ++i) emptySce(b);
                     b.put(0, 1);  // ... 151 bits; the walk then reads zero elements past the end
                 }, AAC_BUFFER_TOO_SMALL, false});
    c.push_back({"max_sfb_above_num_swb_long", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 50); end(b);
                 }, AAC_MAX_SFB, false});
    c.push_back({"max_sfb_equal_num_swb_long", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 49);
                     // A five-bit length of 31 means that another length field follows and is
                     // added: 31 + 18 = 49. A section of exactly 31 bands would still need a
                     // second field of 0.
                     b.put(0, 4); b.put(31, 5); b.put(18, 5);  // one zero section of 49 bands
                     noTools(b); end(b);
                 }, 0});
    c.push_back({"max_sfb_above_num_swb_short", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoShort(b, 15, 0); end(b);
                 }, AAC_MAX_SFB, false});
    // The three cases stand on the edges of the range 0 to 255: 250 + 5 passes, while 250 + 6 =
    // 256 and 3 - 4 = -1 are refused.
    c.push_back({"scale_factor_255", lc, [](BitWriter& b) { oneBandSce(b, 250, 5); end(b); }, 0});
    c.push_back({"scale_factor_256", lc, [](BitWriter& b) { oneBandSce(b, 250, 6); end(b); },
                 AAC_SCALEFACTOR_RANGE, false});
    c.push_back({"scale_factor_minus_1", lc, [](BitWriter& b) { oneBandSce(b, 3, -4); end(b); },
                 AAC_SCALEFACTOR_RANGE, false});
    // The first noise band has a raw 9-bit energy and later ones use codewords. The exact end
    // check catches a walk that reads the second one raw or looks for spectral bits.
    c.push_back({"noise_bands", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 3);
                     b.put(13, 4); b.put(2, 5);  // two noise bands
                     b.put(14, 4); b.put(1, 5);  // one intensity band
                     b.put(300, 9);              // first noise energy: 9 bits
                     b.sf(-7);                   // second: a codeword
                     b.sf(12);                   // intensity position
                     noTools(b); end(b);         // no spectral bits for codebooks 13-15
                 }, 0});
    c.push_back({"gain_control", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 0);
                     b.put(0, 2); b.put(1, 1); end(b);
                 }, AAC_GAIN_CONTROL, false});
    c.push_back({"pulse_in_short_blocks", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoShort(b, 0, 0);
                     // The pulse count is stored less one, so 0 means one pulse: start band, then
                     // a 5-bit offset and a 4-bit amplitude.
                     b.put(1, 1); b.put(0, 2); b.put(0, 6); b.put(0, 5); b.put(0, 4);
                     b.put(0, 2); end(b);
                 }, AAC_PULSE_IN_SHORT, false});
    c.push_back({"pulse_long_ok", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 0);
                     b.put(1, 1); b.put(1, 2); b.put(48, 6);  // two pulses from band 48 (line 928)
                     // Offsets add up from the start line: 928 + 31 + 31 = 990, which is still
                     // below 1024.
                     b.put(31, 5); b.put(3, 4); b.put(31, 5); b.put(2, 4);
                     b.put(0, 2); end(b);
                 }, 0});
    // Band 49 equals num_swb and is allowed as a start, but its offset is the frame length, so the
    // pulse is refused for its line. Start band 50 in the next case is refused for the band
    // itself.
    c.push_back({"pulse_beyond_frame", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 0);
                     b.put(1, 1); b.put(0, 2); b.put(49, 6); b.put(0, 5); b.put(1, 4);  // line 1024
                     b.put(0, 2); end(b);
                 }, AAC_INDEX_RANGE, false});
    c.push_back({"pulse_start_above_num_swb", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 0);
                     b.put(1, 1); b.put(0, 2); b.put(50, 6); b.put(0, 9); b.put(0, 2); end(b);
                 }, AAC_MAX_SFB, false});
    c.push_back({"section_reaches_band_120", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 1);
                     // 3 x 31 + 27 = 120. The section runs far beyond max_sfb 1, and the result is
                     // an index range error rather than a max_sfb one.
                     b.put(0, 4); for (int i = 0; i < 3; ++i) b.put(31, 5); b.put(27, 5);  // 120 bands
                     end(b);
                 }, AAC_INDEX_RANGE, false});
    c.push_back({"escape_prefix_too_long", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 1);
                     b.put(11, 4); b.put(1, 5); b.sf(0); noTools(b);
                     // In codebook 11 the value 16 announces an escape: a run of ones whose length
                     // sets how many bits follow. The sign comes before that run.
                     b.put(aacSpecCodes11[16 * 17], aacSpecBits11[16 * 17]);  // (16, 0)
                     b.put(0, 1);                                            // its sign
                     b.put(0x3FF, 10);                                       // ten ones
                     // The zeros end the run and leave bits to read, so the refusal is for the
                     // length of the prefix and not for a short unit.
                     b.put(0, 16); end(b);
                 }, AAC_HUFFMAN, false});
    c.push_back({"short_windows_grouped_spectrum", lc, [](BitWriter& b) {
                     // 3 groups (lengths 3, 4, 1); codebook 3 over band 0 of each group:
                     // 4 lines per window, so 3, 4 and 1 quadruples.
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoShort(b, 1, 0b1101110);
                     for (int g = 0; g < 3; ++g) { b.put(3, 4); b.put(1, 3); }
                     for (int g = 0; g < 3; ++g) b.sf(0);
                     noTools(b);
                     const int idx = 0 * 27 + 1 * 9 + 0 * 3 + 2;  // (0, 1, 0, 2): two sign bits
                     // Codebook 3 stores magnitudes, so each nonzero value adds a sign bit after
                     // the codeword. The 8 quadruples are 3 + 4 + 1, one for each window.
                     for (int q = 0; q < 8; ++q) { b.put(aacSpecCodes3[idx], aacSpecBits3[idx]); b.put(2, 2); }
                     end(b);
                 }, 0});
    c.push_back({"cpe_common_window_ms_short", lc, [](BitWriter& b) {
                     b.put(CPE, 3); b.put(0, 4); b.put(1, 1);
                     icsInfoShort(b, 12, 0b1101110);  // 3 groups
                     b.put(1, 2);                     // ms_mask_present 1
                     // The mask has one bit per band and group: 3 x 12 = 36. Channel streams after
                     // a common window carry no ics_info of their own.
                     for (int i = 0; i < 36; ++i) b.put(i & 1, 1);
                     for (int ch = 0; ch < 2; ++ch) {
                         b.put(120 + ch, 8);
                         // Short-window section lengths have three bits, so 7 is the escape here
                         // and 7 + 5 gives 12 bands.
                         for (int g = 0; g < 3; ++g) { b.put(0, 4); b.put(7, 3); b.put(5, 3); }  // 12 zero bands
                         noTools(b);
                     }
                     end(b);
                 }, 0});
    // The unit has two faults, pulse data in short windows and an overlong escape. The expected
    // code is that of the spectrum, so the pulse refusal must not be returned before the spectral
    // data is read.
    c.push_back({"pulse_in_short_blocks_after_bad_spectrum", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoShort(b, 1, 0x7F);
                     b.put(11, 4); b.put(1, 3); b.sf(0);
                     b.put(1, 1); b.put(0, 2); b.put(0, 6); b.put(0, 5); b.put(0, 4);  // pulse data
                     b.put(0, 2);
                     b.put(aacSpecCodes11[16 * 17], aacSpecBits11[16 * 17]); b.put(0, 1); b.put(0x3FF, 10);
                     b.put(0, 16);
                 }, AAC_HUFFMAN, false});
    c.push_back({"reserved_codebook_12", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 1);
                     b.put(12, 4); b.put(1, 5); b.sf(0); noTools(b);
                     // Band 0 has 4 lines: two codewords, no signs or escapes even for (16, 16).
                     b.put(aacSpecCodes11[16 * 17 + 16], aacSpecBits11[16 * 17 + 16]);
                     b.put(aacSpecCodes11[5 * 17 + 3], aacSpecBits11[5 * 17 + 3]);
                     end(b);
                 }, 0});
    c.push_back({"tns_long", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoLong(b, 0);
                     b.put(0, 1); b.put(1, 1);  // pulse no, tns yes
                     b.put(2, 2); b.put(1, 1);  // two filters, 4-bit start coefficients
                     // The compress flag takes one bit off each coefficient, so order 3 needs 3 x
                     // 3 = 9 bits even though the resolution is 4.
                     b.put(20, 6); b.put(3, 5); b.put(1, 1); b.put(1, 1); b.put(0x1FF, 9);  // 3 x 3 bits
                     // A filter of order 0 ends after its order field, with no direction, compress
                     // or coefficient bits.
                     b.put(10, 6); b.put(0, 5);                                            // order 0
                     b.put(0, 1); end(b);
                 }, 0});
    c.push_back({"tns_short", lc, [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8); icsInfoShort(b, 0, 0);
                     b.put(0, 1); b.put(1, 1);
                     for (int w = 0; w < 8; ++w) {
                         // A window without filters is a single zero bit and has no resolution
                         // flag. The even windows each have one filter of order 2 with 3-bit
                         // coefficients, hence 6 bits.
                         if (w % 2) { b.put(0, 1); continue; }
                         b.put(1, 1); b.put(0, 1); b.put(9, 4); b.put(2, 3); b.put(0, 1); b.put(0, 1); b.put(0x3F, 6);
                     }
                     b.put(0, 1); end(b);
                 }, 0});
    c.push_back({"main_prediction", withType(lc, 1), [](BitWriter& b) {
                     b.put(SCE, 3); b.put(0, 4); b.put(100, 8);
                     icsInfoLong(b, 45, 1);             // prediction limited to 40 bands at 44.1 kHz
                     b.put(1, 1); b.put(17, 5);         // reset group 17
                     // max_sfb is 45, but the flags stop at the prediction limit of 40. Reading 45
                     // would take five bits from the section data.
                     for (int i = 0; i < 40; ++i) b.put(1, 1);
                     b.put(0, 4); b.put(31, 5); b.put(14, 5);  // 45 zero bands
                     noTools(b); end(b);
                 }, 0});
    // With 1024-line frames the 11-bit lag cannot exceed the limit; 960-line frames can.
    stream_config ltp960 = withType(lc, 4);
    ltp960.frameLength = 960;
    // The limit is twice the frame length, 2 x 960 = 1920, so these two lags lie on either side of
    // it.
    for (unsigned lag : {1920u, 1921u}) {
        c.push_back({"ltp_lag_" + std::to_string(lag), ltp960, [lag](BitWriter& b) {
                         b.put(SCE, 3); b.put(0, 4); b.put(100, 8);
                         icsInfoLong(b, 45, 1);
                         b.put(1, 1); b.put(lag, 11); b.put(5, 3);
                         for (int i = 0; i < 40; ++i) b.put(i & 1, 1);  // long_used for min(max_sfb, 40) bands
                         b.put(0, 4); b.put(31, 5); b.put(14, 5);
                         noTools(b); end(b);
                     }, (uint8_t)(lag > 1920 ? AAC_LTP_LAG : 0), lag <= 1920});
    }
    c.push_back({"ltp_common_window_second_channel", withType(lc, 4), [](BitWriter& b) {
                     b.put(CPE, 3); b.put(0, 4); b.put(1, 1);
                     icsInfoLong(b, 2, 1);
                     b.put(0, 1);                                      // no LTP for the first channel
                     // The predictor flag in the shared ics_info covers both channels, yet each
                     // has its own LTP present bit. The last two bits are long_used flags, one for
                     // each of the 2 bands.
                     b.put(1, 1); b.put(100, 11); b.put(0, 3); b.put(3, 2);  // second channel: 2 bands
                     b.put(0, 2);                                      // no M/S
                     for (int ch = 0; ch < 2; ++ch) { b.put(110, 8); b.put(0, 4); b.put(2, 5); noTools(b); }
                     end(b);
                 }, 0});
    // Error-resilient streams: no element ids, byte alignment after the fixed sequence.
    c.push_back({"er_config_0", withType(lc, 17, 0), [](BitWriter& b) { b.put(0, 64); }, AAC_ER_CHANNEL_CONFIG, false});
    c.push_back({"er_config_8", withType(lc, 17, 8), [](BitWriter& b) { b.put(0, 64); }, AAC_ER_CHANNEL_CONFIG, false});
    c.push_back({"er_stereo", withType(lc, 17, 2), [](BitWriter& b) {
                     b.put(0, 4); b.put(0, 1);  // CPE tag, no common window
                     emptyIcs(b, 80); emptyIcs(b, 81);
                     b.align();
                 }, 0});
    c.push_back({"er_ltp_common_window", withType(lc, 19, 2), [](BitWriter& b) {
                     b.put(0, 4); b.put(1, 1);
                     icsInfoLong(b, 1, 1);  // predictor flag: LTP data follows M/S here
                     b.put(0, 2);
                     b.put(1, 1); b.put(2048, 11); b.put(0, 3); b.put(1, 1);  // first channel
                     b.put(90, 8); b.put(0, 4); b.put(1, 5); noTools(b);
                     // The second channel's LTP data stands directly before its own stream, unlike
                     // the non-resilient layout above, where both sets come before the M/S field.
                     b.put(1, 1); b.put(7, 11); b.put(0, 3); b.put(0, 1);     // second channel
                     b.put(91, 8); b.put(0, 4); b.put(1, 5); noTools(b);
                     b.align();
                 }, 0});
    stream_config hcr = withType(lc, 17, 1);
    hcr.aacSpectralDataResilienceFlag = 1;
    c.push_back({"er_reordered_length_0", hcr, [](BitWriter& b) {
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 1);
                     b.put(1, 4); b.put(1, 5); b.sf(0); noTools(b);
                     // The 14-bit field is the length of the reordered data and the 6-bit one its
                     // longest codeword. A length of 0 is accepted although 9 is larger, so the
                     // comparison must not be applied to empty data.
                     b.put(0, 14); b.put(9, 6);
                     b.align();
                 }, 0});
    c.push_back({"er_reordered_skipped", hcr, [](BitWriter& b) {
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 1);
                     b.put(1, 4); b.put(1, 5); b.sf(0); noTools(b);
                     // Length and longest codeword are both 21, the smallest length that satisfies
                     // the comparison. The 21 bits are skipped without being decoded.
                     b.put(21, 14); b.put(21, 6); b.put(0x1FFFFF, 21);
                     b.align();
                 }, 0});
    c.push_back({"er_reordered_shorter_than_codeword", hcr, [](BitWriter& b) {
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 1);
                     b.put(1, 4); b.put(1, 5); b.sf(0); noTools(b);
                     // 20 bits cannot hold a codeword of 21, so the unit is refused although
                     // enough bits follow.
                     b.put(20, 14); b.put(21, 6); b.put(0, 24);
                 }, AAC_HUFFMAN, false});
    stream_config sec = withType(lc, 17, 1);
    sec.aacSectionDataResilienceFlag = 1;
    c.push_back({"er_virtual_codebooks", sec, [](BitWriter& b) {
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 3);
                     // Codebook fields have five bits in this mode. Codebook 11 and the virtual
                     // ones cover one band each, so the three sections make up max_sfb 3.
                     b.put(11, 5);              // 1 band, no length
                     b.put(20, 5);              // virtual codebook: 1 band, no length
                     b.put(1, 5); b.put(1, 5);  // codebook 1 with a length
                     b.sf(0); b.sf(1); b.sf(-1);
                     noTools(b);
                     // The virtual codebook is read with the codewords of codebook 11. Each band
                     // has 4 lines, so two pairs of zeros and no sign bits.
                     for (int band = 0; band < 2; ++band)
                         for (int pair = 0; pair < 2; ++pair) b.put(aacSpecCodes11[0], aacSpecBits11[0]);
                     b.put(aacSpecCodes1[40], aacSpecBits1[40]);
                     b.align();
                 }, 0});
    stream_config rvlc = withType(lc, 17, 1);
    rvlc.aacScalefactorDataResilienceFlag = 1;
    c.push_back({"er_rvlc_passed_over", rvlc, [](BitWriter& b) {
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 2);
                     // One band of codebook 13, then one of codebook 1. The noise band is what
                     // brings in the two 9-bit noise fields below.
                     b.put(13, 4); b.put(1, 5); b.put(0, 4); b.put(1, 5);  // a noise band
                     b.put(0, 1); b.put(100, 8); b.put(30, 9);            // rvlc length 30
                     b.put(5, 9);                                         // dpcm_noise_nrg: length 30 - 9
                     b.put(1, 1); b.put(7, 8);                            // 7 escape bits
                     b.put(0, 9);                                         // dpcm_noise_last_position
                     noTools(b);
                     // The reversible codewords and escapes come after the tool flags, while their
                     // lengths come before. The noise energy uses 9 of the 30 bits, which leaves
                     // 21, and the 7 escape bits follow.
                     b.put(0x1FFFFF, 21); b.put(0x7F, 7);
                     b.align();
                 }, 0});
    // Low-delay streams use 512-line frames and have their own band table: max_sfb 36 is accepted
    // here and 37 is refused in the last case.
    stream_config ld = lc;
    ld.object_type = 23;
    ld.frameLength = 512;
    ld.sf_index = 3;
    ld.channelConfiguration = 1;
    c.push_back({"ld_max_sfb_36", ld, [](BitWriter& b) {
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 36, 1);
                     b.put(1, 1); b.put(1, 1); b.put(1024, 10); b.put(0, 3);  // lag 1024 = 2 x 512
                     for (int i = 0; i < 36; ++i) b.put(0, 1);
                     b.put(0, 4); b.put(31, 5); b.put(5, 5);
                     noTools(b); b.align();
                 }, 0});
    stream_config ld480 = ld;
    ld480.frameLength = 480;
    for (unsigned lag : {960u, 961u}) {
        c.push_back({"ld480_ltp_lag_" + std::to_string(lag), ld480, [lag](BitWriter& b) {
                         b.put(0, 4); b.put(100, 8); icsInfoLong(b, 2, 1);
                         // The second flag announces a new lag, which has 10 bits here instead of
                         // 11. The limit is again twice the frame length: 2 x 480 = 960.
                         b.put(1, 1); b.put(1, 1); b.put(lag, 10); b.put(0, 3); b.put(0, 2);
                         b.put(0, 4); b.put(2, 5);
                         noTools(b); b.align();
                     }, (uint8_t)(lag > 960 ? AAC_LTP_LAG : 0), lag <= 960});
    }
    c.push_back({"lfe", lc, [](BitWriter& b) {
                     b.put(LFE, 3); b.put(0, 4); emptyIcs(b, 60);
                     emptySce(b); end(b);
                 }, 0});
    // Configuration 7 has eight channels: one single, three pairs and one LFE. Elements carry only
    // their four-bit tag, so the walk must know this order.
    c.push_back({"er_config_7", withType(lc, 17, 7), [](BitWriter& b) {
                     b.put(0, 4); emptyIcs(b, 50);  // SCE
                     for (int i = 0; i < 3; ++i) {   // three CPEs
                         b.put(0, 4); b.put(0, 1); emptyIcs(b, 51); emptyIcs(b, 52);
                     }
                     b.put(0, 4); emptyIcs(b, 53);  // LFE
                     b.align();
                 }, 0});
    c.push_back({"ld_max_sfb_37", ld, [](BitWriter& b) {
                     // The extra zeros keep data available after ics_info, so the result is the
                     // band limit and not the end of the unit.
                     b.put(0, 4); b.put(100, 8); icsInfoLong(b, 37); b.put(0, 16);
                 }, AAC_MAX_SFB, false});
    return c;
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the raw bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Crafted : public ::testing::TestWithParam<Case> {};

TEST_P(Crafted, GivesItsResult) {
    const Case& c = GetParam();
    BitWriter b;
    c.build(b);
    const size_t written = b.bits();
    GainFixupSink gd;
    WalkResult w = quelmorWalk(c.cfg, b.bytes.data(), b.bytes.size(), &gd);
    EXPECT_EQ(w.error, c.error);
    // A right result code is not enough: a skip of the wrong length could still happen to end with
    // 0. Comparing the bits with those written catches that.
    if (c.error == 0 && c.exactEnd) {
        EXPECT_EQ(w.bitsconsumed, written);
        EXPECT_EQ(w.bytesconsumed, b.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Units, Crafted, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Where the gain records point, and what is not recorded.
TEST(GainRecords, PositionsChannelsAndOrder) {
    BitWriter b;
    b.put(FIL, 3); b.put(0, 4);  // 7 bits
    emptySce(b, 201);             // gain at bit 14
    b.put(CPE, 3); b.put(0, 4); b.put(1, 1);
    icsInfoLong(b, 0);
    b.put(0, 2);
    emptyIcs(b, 0, false);        // not recorded
    emptyIcs(b, 7, false);        // second channel: channel 1, no ics_info
    end(b);
    GainFixupSink gd;
    gd.sampleId = 42;
    WalkResult w = quelmorWalk(lc44(), b.bytes.data(), b.bytes.size(), &gd);
    ASSERT_EQ(w.error, 0);
    ASSERT_EQ(gd.fixups.size(), 2u);
    const GainFixup& first = gd.fixups[0];
    EXPECT_EQ(first.sampleId, 42u);
    // Bit 14 lies in byte 1, where 2 bits remain for the start of the field. bit_offset holds that
    // number, so bit 68 gives byte 8 and 4, and an aligned field gives 0.
    EXPECT_EQ(first.sample_offset, 1u);
    EXPECT_EQ(first.bit_offset, 2);
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.orig_gain, 201);
    const GainFixup& second = gd.fixups[1];
    // SCE ends at 14 + 8 + 11 + 3 = 36; CPE header 8, ics_info 11, M/S 2, first stream 11: 68.
    EXPECT_EQ(second.sample_offset, 8u);
    EXPECT_EQ(second.bit_offset, 4);
    EXPECT_EQ(second.channel, 1);
    EXPECT_EQ(second.orig_gain, 7);
    // The minimum is 7 although a gain of 0 was walked, so a gain that is not recorded must not
    // lower it either.
    EXPECT_EQ(gd.min_gain, 7);
    EXPECT_EQ(gd.max_gain, 201);
    EXPECT_EQ(readGainField(b.bytes.data(), first), 201);
    EXPECT_EQ(readGainField(b.bytes.data(), second), 7);
    // The sink keeps adding to its list over several walks. Clearing it makes index 0 the first
    // record of the next unit.
    gd.fixups.clear();

    // Byte-aligned field: a CPE without common window puts the first gain at bit 8.
    BitWriter a;
    a.put(CPE, 3); a.put(0, 4); a.put(0, 1);
    emptyIcs(a, 33); emptyIcs(a, 34);
    end(a);
    w = quelmorWalk(lc44(), a.bytes.data(), a.bytes.size(), &gd);
    ASSERT_EQ(w.error, 0);
    ASSERT_FALSE(gd.fixups.empty());
    EXPECT_EQ(gd.fixups[0].sample_offset, 1u);
    EXPECT_EQ(gd.fixups[0].bit_offset, 0);
}

// Records made before a failure stay in the list.
TEST(GainRecords, KeptWhenALaterElementFails) {
    BitWriter b;
    emptySce(b, 150);
    b.put(CCE, 3);
    b.put(0, 32);
    GainFixupSink gd;
    WalkResult w = quelmorWalk(lc44(), b.bytes.data(), b.bytes.size(), &gd);
    EXPECT_EQ(w.error, AAC_COUPLING);
    ASSERT_FALSE(gd.fixups.empty());
    EXPECT_EQ(gd.fixups[0].orig_gain, 150);
}

// A global_gain cut by the end of the unit is refused rather than recorded
// with bits outside the unit.
TEST(GainRecords, FieldCrossingTheUnitEndIsRefused) {
    BitWriter b;
    b.put(SCE, 3); b.put(0, 4); b.put(0xFF, 8);  // the gain's bits 7-14; the unit is 1 byte
    GainFixupSink gd;
    // The buffer holds two bytes but the walk is told of one. Only one of the eight gain bits lies
    // inside, and a read past the stated length would show up as a record.
    EXPECT_EQ(quelmorWalk(lc44(), b.bytes.data(), 1, &gd).error, AAC_BUFFER_TOO_SMALL);
    EXPECT_TRUE(gd.fixups.empty());
}

// Window groups and the interleaved band starts of short windows.
TEST(ChannelStream, WindowGrouping) {
    struct Case {
        uint8_t grouping;
        std::vector<uint8_t> lengths;
    };
    for (const Case& c : {Case{0x7F, {8}}, Case{0x00, {1, 1, 1, 1, 1, 1, 1, 1}}, Case{0b1101110, {3, 4, 1}},
                          Case{0b0000001, {1, 1, 1, 1, 1, 1, 2}}}) {
        SCOPED_TRACE("grouping " + std::to_string(c.grouping));
        auto ics = std::make_unique<ic_stream>();
        ics->window_sequence = EIGHT_SHORT_SEQUENCE;
        ics->scale_factor_grouping = c.grouping;
        window_grouping_info(lc44(), *ics);
        EXPECT_EQ(ics->num_windows, 8);
        ASSERT_EQ(ics->num_window_groups, c.lengths.size());
        EXPECT_EQ(ics->num_swb, 14);
        EXPECT_EQ(ics->swb_offset[14], 128);
        for (size_t g = 0; g < c.lengths.size(); ++g) {
            EXPECT_EQ(ics->window_group_length[g], c.lengths[g]);
            EXPECT_EQ(ics->sect_sfb_offset[g][1], 4 * c.lengths[g]);  // band 0 is 4 lines wide
            EXPECT_EQ(ics->sect_sfb_offset[g][14], 128 * c.lengths[g]);
        }
    }
    // 960-line frames: 120-line short windows, the last band cut at 120.
    stream_config c960 = lc44();
    c960.frameLength = 960;
    auto ics = std::make_unique<ic_stream>();
    ics->window_sequence = EIGHT_SHORT_SEQUENCE;
    window_grouping_info(c960, *ics);
    EXPECT_EQ(ics->swb_offset[ics->num_swb], 120);
    // The grouping bits are still zero, so each group is one window and its edges equal the plain
    // band offsets.
    EXPECT_EQ(ics->sect_sfb_offset[0][ics->num_swb], 120);
    // A fresh object drops the short-window state. Its default window sequence takes the long
    // path, where the last of 49 bands is cut at 960.
    ics = std::make_unique<ic_stream>();
    window_grouping_info(c960, *ics);
    EXPECT_EQ(ics->num_swb, 49);
    EXPECT_EQ(ics->swb_offset[49], 960);
}

// Scale factors, noise energies and intensity positions run from their own starts.
TEST(ChannelStream, ScaleFactorValues) {
    BitWriter b;
    b.put(120, 8);
    icsInfoLong(b, 6);
    b.put(1, 4); b.put(1, 5);   // band 0: spectrum
    b.put(13, 4); b.put(2, 5);  // bands 1-2: noise
    b.put(15, 4); b.put(2, 5);  // bands 3-4: intensity
    b.put(0, 4); b.put(1, 5);   // band 5: zero
    b.sf(-20);                  // 100
    // The raw 9-bit value is centred on 256, so 260 adds 4.
    b.put(260, 9);              // first noise: 120 - 90 + 4 = 34
    b.sf(3);                    // 37
    b.sf(-5);                   // intensity -5
    b.sf(2);                    // -3
    noTools(b);
    // Only band 0 has spectral bits. Noise, intensity and zero bands have none, and the consumed
    // count below confirms it.
    b.put(aacSpecCodes1[40], aacSpecBits1[40]);
    auto ele = std::make_unique<element>();
    bitfile ld;
    ld.start(b.bytes.data(), b.bytes.size());
    ASSERT_EQ(individual_channel_stream(lc44(), *ele, ld, ele->ics1, 0, nullptr), 0);
    EXPECT_EQ(ld.consumed(), b.bits());
    const int16_t expect[6] = {100, 34, 37, -5, -3, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ele->ics1.scale_factors[0][i], expect[i]) << "band " << i;
    EXPECT_EQ(ele->ics1.noise_used, 1);
}

TEST(RawBlock, EndOnlyWalksCleanlyWithoutChannels) {
    BitWriter b;
    end(b);
    bitfile ld;
    ld.start(b.bytes.data(), b.bytes.size());
    raw_block_state st;
    EXPECT_EQ(quelmor_raw_data_block(lc44(), st, ld), 0);
    EXPECT_EQ(st.channel_elements, 0);
    // Three bits of id and five of padding: the raw block itself moves to the byte boundary after
    // END.
    EXPECT_EQ(ld.consumed(), 8u);
}

}  // namespace
