// The measuring walk over an MP3 file's frames.
#include "mp3/measure.h"

#include <cstring>
#include <string>

#include "base/report.h"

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
        break;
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
