// EBU R128 loudness of one track (ITU-R BS.1770 integrated loudness with
// R128 gating), measured by libebur128, and the album of several tracks.
//
// An R128Loudness owns one libebur128 state. It keeps the loudness of every
// gating block exactly (no histogram, whose 0.1 LU bins would move the
// figures); once a track is finished only that list stays, about 1 MB per
// hour of audio, and an album is measured from the finished tracks' states,
// in any order and whatever thread measured them.
//
// The true peak is measured by a TruePeakMeter of ours (libebur128's own,
// built with QUELMOR_EBUR128_TRUE_PEAK), from the same single-precision
// samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/true_peak.h"
#include "base/sample.h"

// How a decoder lays out its channels.
enum class ChannelOrder {
    LeftRight,     // one channel (mono) or left, right
    CentreFirst,   // the AAC decoder's: centre, left, right, surround left, surround right, LFE, ...
};

class R128Loudness {
public:
    // What a new state measures: the integrated loudness, the true peak, or both.
    R128Loudness(bool loudness, bool truePeak);
    ~R128Loudness();
    R128Loudness(const R128Loudness&) = delete;
    R128Loudness& operator=(const R128Loudness&) = delete;

    // Starts the track at hz with `channels` channels laid out as `order`
    // says, weighted as BS.1770 does: mono is one channel of weight 1, the
    // surround channels of 5.1 weigh +1.5 dB and the LFE channel is left out.
    // False when libebur128 refuses the format (or memory runs out); the
    // state then takes no samples.
    bool start(unsigned channels, unsigned long hz, ChannelOrder order);
    bool started() const { return handle_ != nullptr; }
    // Whether any samples were taken.
    bool fed() const { return fed_; }
    // Whether they reach one whole 400 ms gating block: an integrated
    // loudness of -infinity is then silence, not too little audio.
    bool heldABlock() const { return framesFed_ * 5 >= uint64_t(hz_) * 2 && hz_ > 0; }
    unsigned channels() const { return channels_; }

    // Interleaved frames, full scale 1.0.
    bool addInterleaved(const double* frames, std::size_t count);
    // One or two planar channels on the 16-bit scale (full scale 32768), as the
    // MP3 decoder hands them out. A state started for two channels takes a mono
    // frame as the same samples on both; one started for one channel takes the
    // mean of a two-channel frame.
    bool add16(const Float_t* left, const Float_t* right, std::size_t count, int channels);

    // The integrated loudness in LUFS of everything added; -infinity when no
    // gating block passed the gates (silence, or less than 400 ms of audio).
    double integrated() const;
    // The largest true peak of all the channels, full scale 1.0; 0 before
    // any samples and for a state that does not measure it.
    double truePeak() const;

    // Ends the track: the integrated loudness and the peak are read first;
    // afterwards only the gating blocks stay, for album(). No samples are
    // taken any more.
    void finish();

    // The integrated loudness of the tracks together, from their gating
    // blocks; -infinity when none passed (or there are no started tracks).
    static double album(const std::vector<const R128Loudness*>& tracks);

private:
    void release();
    bool addFrames(std::size_t count);  // the first count frames of frames_

    // The libebur128 state (an ebur128_state, whose name cannot be declared
    // without its header).
    void* handle_ = nullptr;
    bool loudness_;
    bool truePeak_;
    bool finished_ = false;
    bool fed_ = false;
    unsigned channels_ = 0;
    unsigned long hz_ = 0;
    uint64_t framesFed_ = 0;
    double integrated_ = 0.0;
    double peak_ = 0.0;
    std::vector<float> frames_;  // the frames on their way to libebur128
    TruePeakMeter meter_;
};
