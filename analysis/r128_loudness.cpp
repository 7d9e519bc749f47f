/*
 * Feeds one track's samples to libebur128 and, unless the library's own is built in, to a
 * TruePeakMeter, and holds the figures they give. start() has to succeed before samples are taken;
 * both add functions convert their input into frames_ and leave the feeding to addFrames().
 * integrated() and truePeak() ask the live measurers until finish() stores their answers, after
 * which they return the stored ones. The library state outlives finish() only where loudness is
 * measured, because album() gates the blocks of several such states together.
 */
#include "analysis/r128_loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// The weights of BS.1770 by position in the decoder's layout.
void setChannelMap(ebur128_state* st, unsigned channels, ChannelOrder order) {
    if (channels == 1) {
        // Mono is one channel of weight 1, not two channels of the same signal.
        ebur128_set_channel(st, 0, EBUR128_CENTER);
        return;
    }
    // Two channels are left and right under either order. With LeftRight and more than two, the
    // channels from the third on are unused and add nothing to the loudness.
    if (order == ChannelOrder::LeftRight || channels == 2) {
        ebur128_set_channel(st, 0, EBUR128_LEFT);
        ebur128_set_channel(st, 1, EBUR128_RIGHT);
        for (unsigned c = 2; c < channels; ++c) ebur128_set_channel(st, c, EBUR128_UNUSED);
        return;
    }
    // The AAC channel configurations 3 to 7, centre first, LFE last.
    static const int three[] = {EBUR128_CENTER, EBUR128_LEFT, EBUR128_RIGHT};
    static const int four[] = {EBUR128_CENTER, EBUR128_LEFT, EBUR128_RIGHT, EBUR128_Mp180};
    static const int five[] = {EBUR128_CENTER, EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND,
                               EBUR128_RIGHT_SURROUND};
    static const int six[] = {EBUR128_CENTER,         EBUR128_LEFT,          EBUR128_RIGHT, EBUR128_LEFT_SURROUND,
                              EBUR128_RIGHT_SURROUND, EBUR128_UNUSED};
    static const int eight[] = {EBUR128_CENTER, EBUR128_LEFT,  EBUR128_RIGHT,  EBUR128_LEFT_SURROUND,
                                EBUR128_RIGHT_SURROUND, EBUR128_Mp135, EBUR128_Mm135, EBUR128_UNUSED};
    const int* map = nullptr;
    switch (channels) {
    case 3: map = three; break;
    case 4: map = four; break;
    case 5: map = five; break;
    case 6: map = six; break;
    case 8: map = eight; break;
    default: break;
    }
    // A count without a table, such as 7, gets centre, left and right for its first three
    // channels, and the rest go unmeasured.
    for (unsigned c = 0; c < channels; ++c)
        ebur128_set_channel(st, c, map ? map[c] : c < 3 ? (c == 0 ? EBUR128_CENTER : c == 1 ? EBUR128_LEFT : EBUR128_RIGHT)
                                                         : EBUR128_UNUSED);
}

ebur128_state* stateOf(void* handle) { return static_cast<ebur128_state*>(handle); }

#ifdef QUELMOR_EBUR128_TRUE_PEAK
constexpr bool kOwnTruePeak = false;
#else
// True keeps EBUR128_MODE_TRUE_PEAK out of the library's mode, so that it does not oversample for
// a peak meter_ already measures.
constexpr bool kOwnTruePeak = true;
#endif

}  // namespace

R128Loudness::R128Loudness(bool loudness, bool truePeak) : loudness_(loudness), truePeak_(truePeak) {}

R128Loudness::~R128Loudness() { release(); }

void R128Loudness::release() {
    ebur128_state* st = stateOf(handle_);
    if (st) ebur128_destroy(&st);
    // ebur128_destroy() clears only the local pointer; without this line a second release() would
    // destroy the state again.
    handle_ = nullptr;
    meter_.release();
}

// Resets everything before the first check, so a failed start leaves no handle, no channels and no
// figures of the track before.
bool R128Loudness::start(unsigned channels, unsigned long hz, ChannelOrder order) {
    release();
    finished_ = false;
    fed_ = false;
    framesFed_ = 0;
    hz_ = hz;
    integrated_ = 0.0;
    peak_ = 0.0;
    channels_ = 0;
    int mode = 0;
    if (loudness_) mode |= EBUR128_MODE_I;
    if (truePeak_ && !kOwnTruePeak) mode |= EBUR128_MODE_TRUE_PEAK;
    // A state for the peak alone still needs a handle, as started() and the add functions go by
    // it. The library then gets this small mode and addFrames() passes it no samples.
    if (mode == 0) mode = EBUR128_MODE_M;
    if (channels == 0) return false;
    // Whatever the library sets up for all its states on first use is set up
    // once, before states are made on several threads at a time.
    static std::once_flag firstUse;
    std::call_once(firstUse, [] {
        ebur128_state* first = ebur128_init(1, 48000, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
        if (first) ebur128_destroy(&first);
    });
    ebur128_state* st = ebur128_init(channels, hz, mode);
    if (!st) return false;
    // handle_ is set only once both measurers are ready, so a failure here has to destroy the
    // local state itself.
    if (truePeak_ && kOwnTruePeak && !meter_.start(channels, hz)) {
        ebur128_destroy(&st);
        return false;
    }
    handle_ = st;
    channels_ = channels;
    setChannelMap(st, channels, order);
    return true;
}

bool R128Loudness::addInterleaved(const double* frames, std::size_t count) {
    if (!handle_ || finished_) return false;
    // The buffer is kept between calls and reallocates only when a call brings more samples than
    // it has held so far.
    frames_.resize(count * channels_);
    for (std::size_t i = 0; i < count * channels_; ++i) frames_[i] = static_cast<float>(frames[i]);
    return addFrames(count);
}

bool R128Loudness::addFrames(std::size_t count) {
    // libebur128 takes single precision, and its true peak oversamples it: fed
    // in double it converts every sample on the way and runs at half the speed.
    if ((loudness_ || (truePeak_ && !kOwnTruePeak)) &&
        ebur128_add_frames_float(stateOf(handle_), frames_.data(), count) != EBUR128_SUCCESS)
        return false;
    if (truePeak_ && kOwnTruePeak) meter_.addInterleaved(frames_.data(), count);
    fed_ = fed_ || count > 0;
    // Counts frames, not samples, for heldABlock(): at 48000 Hz, 19200 frames give 96000 on both
    // sides of its comparison, exactly 400 ms.
    framesFed_ += count;
    return true;
}

bool R128Loudness::add16(const Float_t* left, const Float_t* right, std::size_t count, int channels) {
    if (!handle_ || finished_ || !left || (channels == 2 && !right) || (channels != 1 && channels != 2)) return false;
    constexpr double kScale = 1.0 / 32768.0;
    // A planar pair cannot fill the frames of a state started for more than two channels.
    if (channels_ != 1 && channels_ != 2) return false;
    frames_.resize(count * channels_);
    float* out = frames_.data();
    if (channels_ == 1) {
        if (channels == 1)
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(left[i] * kScale);
        else
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((left[i] + right[i]) * 0.5 * kScale);
    } else {
        // A mono frame in a two-channel state counts on both sides, and so measures about 3 LU
        // louder than in a one-channel state.
        const Float_t* r = channels == 2 ? right : left;
        for (std::size_t i = 0; i < count; ++i) {
            out[2 * i] = static_cast<float>(left[i] * kScale);
            out[2 * i + 1] = static_cast<float>(r[i] * kScale);
        }
    }
    return addFrames(count);
}

double R128Loudness::integrated() const {
    if (finished_) return integrated_;
    double lufs = -HUGE_VAL;
    if (!handle_ || !loudness_ || ebur128_loudness_global(stateOf(handle_), &lufs) != EBUR128_SUCCESS) return -HUGE_VAL;
    return lufs;
}

double R128Loudness::truePeak() const {
    if (finished_) return peak_;
    double top = 0.0;
    if (!handle_ || !truePeak_) return top;
    if (kOwnTruePeak) return meter_.peak();
    for (unsigned c = 0; c < channels_; ++c) {
        double p = 0.0;
        // A channel the library gives no peak for is passed over, and the largest of the others
        // stands.
        if (ebur128_true_peak(stateOf(handle_), c, &p) == EBUR128_SUCCESS) top = std::max(top, p);
    }
    return top;
}

void R128Loudness::finish() {
    if (finished_) return;
    // Both figures have to be read before finished_ is set: from then on the getters return the
    // stored values, which are still 0.0 here.
    integrated_ = integrated();
    peak_ = truePeak();
    finished_ = true;
    meter_.release();
    // The gating blocks stay through a change of format; the sample buffers
    // and the true-peak resampler shrink to almost nothing.
    if (handle_ && loudness_) {
        // On a failure the state is of no use any more.
        if (ebur128_change_parameters(stateOf(handle_), 1, 16) == EBUR128_ERROR_NOMEM) release();
    } else {
        // Without loudness there are no gating blocks to keep for album(). The handle goes, so
        // started() turns false, while the stored peak stays readable.
        release();
    }
}

// Gates the blocks of all the tracks as one pool, so a long track counts for more than a short one
// and the result is not the mean of the tracks' figures. Null entries, tracks without a state and
// those not measuring loudness are passed over.
double R128Loudness::album(const std::vector<const R128Loudness*>& tracks) {
    std::vector<ebur128_state*> states;
    states.reserve(tracks.size());
    for (const R128Loudness* t : tracks)
        if (t && t->handle_ && t->loudness_) states.push_back(stateOf(t->handle_));
    double lufs = -HUGE_VAL;
    if (states.empty() || ebur128_loudness_global_multiple(states.data(), states.size(), &lufs) != EBUR128_SUCCESS)
        return -HUGE_VAL;
    return lufs;
}
