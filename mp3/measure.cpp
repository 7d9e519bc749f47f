// The measuring walk over an MP3 file's frames.
#include "mp3/measure.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/handoff.h"
#include "base/report.h"

namespace {

constexpr size_t kSlotsPerFrame = 36;   // two granules of 18 time slots
constexpr size_t kFramesPerBatch = 16;  // handed to the second thread at a time

// The subband samples of some frames, as the decoder stored them.
struct SubbandBatch {
    struct Frame {
        int slots;
        int layout;    // channels of each slot
        int channels;  // channels the walk takes the samples for
        bool analyse;  // the frame decoded: its samples go to the loudness
        bool restart;  // the decoder started afresh first: so does the synthesis
    };
    std::vector<double> values;
    std::vector<Frame> frames;
};

// The second thread of a measuring walk: the synthesis filter bank, with the
// peak, and the loudness, frame by frame as the walk on one thread does them.
class SynthesisBeside {
public:
    explicit SynthesisBeside(Mp3Loudness& loudness)
        : loudness_(loudness), handoff_(4, [this](SubbandBatch& b) { consume(b); }) {
        InitSynth(synth_);
    }

    // Room for one frame's subband samples.
    double* room() {
        if (!open_) {
            open_ = &handoff_.fill();
            open_->values.resize(kFramesPerBatch * kSlotsPerFrame * 64);
            open_->frames.clear();
            used_ = 0;
        }
        return open_->values.data() + used_;
    }
    void stored(int slots, int layout, int channels, bool analyse, bool restart) {
        if (slots == 0) layout = 1;
        open_->frames.push_back({slots, layout, channels, analyse, restart});
        used_ += size_t(slots) * 32 * size_t(layout);
        if (open_->frames.size() == kFramesPerBatch) pass();
    }
    // Waits for the second thread; the peak of every sample synthesised.
    Float_t finish() {
        if (open_) pass();
        handoff_.finish();
        return peak_;
    }

private:
    void pass() {
        open_ = nullptr;
        handoff_.pass();
    }

    void consume(SubbandBatch& b) {
        const double* v = b.values.data();
        for (const SubbandBatch::Frame& f : b.frames) {
            MP3DecoderOutput out;
            out.lSamp = left_;
            out.rSamp = right_;
            out.maxSamp = &peak_;
            if (f.restart) InitSynth(synth_);
            for (int k = 0; k < f.slots; ++k) {
                SynthesiseSlot(synth_, out, v, f.layout == 2 ? v + 32 : nullptr);
                v += 32 * f.layout;
            }
            if (!f.analyse) continue;
            int perChannel = out.procSamp / f.channels;
            if (perChannel > SAMPLES_PER_FRAME_MAX) perChannel = SAMPLES_PER_FRAME_MAX;
            loudness_.samples(left_, right_, static_cast<size_t>(perChannel), f.channels);
        }
    }

    Mp3Loudness& loudness_;
    SynthState synth_;
    Float_t peak_ = 0.0;
    Float_t left_[SAMPLES_PER_FRAME_MAX] = {};
    Float_t right_[SAMPLES_PER_FRAME_MAX] = {};
    Handoff<SubbandBatch> handoff_;
    SubbandBatch* open_ = nullptr;
    size_t used_ = 0;
};

}  // namespace

Mp3Measure::Mp3Measure() : lsamples{}, rsamples{} {
    std::memset(&mp, 0, sizeof mp);
    InitMP3(&mp);
}

Mp3Measure::~Mp3Measure() { ExitMP3(&mp); }

bool Mp3Measure::start(Mp3File& file, FILE* f, bool reckless) {
    Mp3Reader& s = file.reader;
    // False headers inside the trailing tags are no audio.
    s.start(f, file.audioEnd(), reckless);
    switch (s.findFirstFrame()) {
    case Mp3Reader::FirstFrame::Found:
        return true;
    case Mp3Reader::FirstFrame::NoFrame:
        if (!s.BadLayer) file.report.error("Can't find any valid MP3 frames in file " + file.name + "\n");
        return false;
    case Mp3Reader::FirstFrame::EmptyFile:
        file.report.error(file.name + " is empty: there is no audio in it to measure\n");
        return false;
    }
    return false;
}

int Mp3Measure::decodeFrame(Report& report, unsigned char* frame, int32_t bytes, bool keepSamples,
                            const Mp3Levels& levels, int& samplesOut) {
    MP3DecoderOutput out;
    // Without analysis only the peak and the range are wanted: no samples are stored.
    out.lSamp = keepSamples ? lsamples : nullptr;
    out.rSamp = keepSamples ? rsamples : nullptr;
    out.maxSamp = levels.maxSample;
    out.maxGain = levels.maxGain;
    out.minGain = levels.minGain;
    int nprocsamp = 0;
    const int r = decodeMP3(&mp, frame, bytes, &nprocsamp, out);
    if (out.diagnostic) report.diagnostic(out.diagnostic);
    samplesOut = out.procSamp;
    return r;
}

int Mp3Measure::decodeSubbands(Report& report, unsigned char* frame, int32_t bytes, const Mp3Levels& levels,
                               double* room, int& slots, int& layout, bool& restarted) {
    MP3DecoderOutput out;
    out.subbands = room;
    out.maxGain = levels.maxGain;
    out.minGain = levels.minGain;
    int nprocsamp = 0;
    const int r = decodeMP3(&mp, frame, bytes, &nprocsamp, out);
    if (out.diagnostic) report.diagnostic(out.diagnostic);
    slots = out.subbandSlots;
    layout = out.subbandChannels;
    restarted = out.restarted;
    return r;
}

void Mp3Measure::walkBeside(Mp3File& file, const Mp3MeasureRequest& what, const Mp3Levels& levels, bool ok) {
    Mp3Reader& s = file.reader;
    SynthesisBeside beside(*what.loudness);
    int frame = 1;
    while (ok) {
        unsigned char* cur = s.curframe;
        const int32_t bytesinframe = s.frameLength(cur);
        if (bytesinframe <= s.inbuffer) {
            int slots = 0, layout = 0;
            bool restarted = false;
            const bool decoded = decodeSubbands(file.report, cur, bytesinframe, levels, beside.room(), slots, layout,
                                                restarted) == MP3DEC_OK;
            // The decoder hands out the frame before this one, so its own
            // header tells how the samples are laid out.
            beside.stored(slots, layout, mp.fr.stereo == 1 ? 1 : 2, decoded, restarted);
        }
        ok = s.nextFrame(cur, bytesinframe);
        if (what.progress && ++frame % 200 == 0 && what.fileSize > 0) {
            const double done =
                (static_cast<double>(s.windowFileOffset(s.curframe)) + bytesinframe) * 100.0 / what.fileSize;
            what.progress(static_cast<uint32_t>(done), static_cast<uint32_t>(what.fileSize));
        }
    }
    const Float_t peak = beside.finish();
    if (levels.maxSample && peak > *levels.maxSample) *levels.maxSample = peak;
}

void Mp3Measure::walk(Mp3File& file, const Mp3MeasureRequest& what, const Mp3Levels& levels) {
    Mp3Reader& s = file.reader;
    GainRewrite& g = file.rewrite;
    if (what.loudness) {
        uint32_t frames = 0;
        int delay = 0, padding = 0;
        if (s.encoderDelays(s.curframe, frames, delay, padding)) {
            // A Layer III frame holds 1152 samples (MPEG-1) or 576; the
            // synthesis filter bank delays the output by 529 more.
            const uint64_t perFrame = (s.curframe[1] & 0x08) ? 1152 : 576;
            const uint64_t all = uint64_t(frames) * perFrame;
            constexpr uint64_t kDecoderDelay = 529;
            if (all > uint64_t(delay) + uint64_t(padding))
                what.loudness->gapless(uint64_t(delay) + kDecoderDelay, all - uint64_t(delay) - uint64_t(padding));
        }
    }
    bool ok = s.passInformationFrame();
    if (what.loudness && ok) what.loudness->rate(frameRateKHz(s.curframe));

    g.minGain = levels.minGain;
    g.maxGain = levels.maxGain;
    if (what.beside && what.decode && what.analyse && what.loudness && !what.lastFrame) {
        walkBeside(file, what, levels, ok);
        g.minGain = g.maxGain = nullptr;
        return;
    }
    int frame = 1;
    while (ok) {
        unsigned char* cur = s.curframe;
        const int32_t bytesinframe = s.frameLength(cur);
        if (bytesinframe <= s.inbuffer) {
            if (what.decode) {
                int stored = 0;
                if (decodeFrame(file.report, cur, bytesinframe, what.analyse, levels, stored) == MP3DEC_OK && what.analyse) {
                    // The decoder hands out the frame before this one, so its
                    // own header tells how the samples are laid out.
                    const int channels = mp.fr.stereo == 1 ? 1 : 2;
                    int perChannel = stored / channels;
                    if (perChannel > SAMPLES_PER_FRAME_MAX) perChannel = SAMPLES_PER_FRAME_MAX;
                    what.loudness->samples(lsamples, rsamples, static_cast<size_t>(perChannel), channels);
                }
            } else if (what.scanRange) {
                g.scanFrameGain();
            }
        }
        ok = s.nextFrame(cur, bytesinframe);
        if (what.progress && ++frame % 200 == 0 && what.fileSize > 0) {
            const double done =
                (static_cast<double>(s.windowFileOffset(s.curframe)) + bytesinframe) * 100.0 / what.fileSize;
            what.progress(static_cast<uint32_t>(done), static_cast<uint32_t>(what.fileSize));
        }
    }
    if (what.decode && what.analyse && what.lastFrame) {
        Float_t peak = 0.0;
        uint8_t maxGain = 0, minGain = 255;
        const Mp3Levels unused{&peak, &maxGain, &minGain};
        int stored = 0;
        while (decodeFrame(file.report, nullptr, 0, true, unused, stored) == MP3DEC_OK) {
            const int channels = mp.fr.stereo == 1 ? 1 : 2;
            int perChannel = stored / channels;
            if (perChannel > SAMPLES_PER_FRAME_MAX) perChannel = SAMPLES_PER_FRAME_MAX;
            what.loudness->samples(lsamples, rsamples, static_cast<size_t>(perChannel), channels);
        }
    }
    g.minGain = g.maxGain = nullptr;
}
