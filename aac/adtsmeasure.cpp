// The measuring walk over the frames of an ADTS stream.
#include "aac/adtsmeasure.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "aac/syntax/adts.h"
#include "aac/syntax/decode.h"
#include "aac/syntax/faaddecoder.h"
#include "aac/unitsamples.h"
#include "analysis/piped_analysis.h"
#include "base/report.h"

uint64_t adtsLeadingTagLength(const unsigned char* p, size_t n) {
    if (n < 10 || !(p[0] == 'I' && p[1] == 'D' && p[2] == '3' && p[3] != 0xFF && p[4] != 0xFF)) return 0;
    return 10 + (uint64_t(p[6]) << 21) + (uint64_t(p[7]) << 14) + (uint64_t(p[8]) << 7) + uint64_t(p[9]);
}

AdtsMeasureResult measureAdts(std::FILE* f, uint32_t audioEnd, const std::string& name, Report& report,
                              const AdtsMeasureRequest& what, AdtsLevels& levels) {
    // The audio, read in pieces that always hold a whole frame (8191 bytes at most).
#ifdef QUELMOR_FUZZ_BUILD
    // The fuzzing build's inputs are a few kilobytes: one small piece holds
    // such a file whole without the sanitizer mapping 1 MB for each.
    constexpr size_t CHUNK = 1 << 16;
#else
    constexpr size_t CHUNK = 1 << 20;
#endif
    std::vector<uint8_t> buf;
    size_t at = 0;
    uint64_t bufFileStart = 0;
    bool eof = false;
    auto refill = [&]() {
        buf.erase(buf.begin(), buf.begin() + long(at));
        bufFileStart += at;
        at = 0;
        const size_t old = buf.size();
        buf.resize(old + CHUNK);
        const size_t got = std::fread(buf.data() + old, 1, CHUNK, f);
        buf.resize(old + got);
        if (got < CHUNK) eof = true;
        // Nothing at or past the trailing tags belongs to the stream.
        if (bufFileStart + buf.size() > audioEnd) {
            buf.resize(audioEnd > bufFileStart ? size_t(audioEnd - bufFileStart) : 0);
            eof = true;
        }
    };
    if (std::fseek(f, 0, SEEK_SET) != 0) return AdtsMeasureResult::NoFrames;
    refill();
    const uint64_t tag = adtsLeadingTagLength(buf.data(), buf.size());
    if (tag > 0) {
        if (tag >= buf.size() && eof) {
            report.error("Can't find any valid ADTS frames in file " + name + "\n");
            return AdtsMeasureResult::NoFrames;
        }
        while (tag > bufFileStart + buf.size() && !eof) {
            at = buf.size();
            refill();
        }
        at = size_t(std::min<uint64_t>(tag - bufFileStart, buf.size()));
    }
    GainFixupSink sink;
    std::optional<UnitSamples> samples;
    // Started once the analysis is set to the stream's rate; done before
    // the measurement returns, however it ends.
    std::optional<PipedAnalysis> piped;
    AdtsFrame first;
    bool started = false;
    uint64_t frames = 0;
    double peak = levels.peak / 32768.0;
    const long total = audioEnd == 0xFFFFFFFFu ? 0 : long(audioEnd);
    int oldPercent = -1;
    const auto unreadable = [&] {
        report.error("Can't read ADTS frame " + std::to_string(frames) + " (at byte " +
                     std::to_string(bufFileStart + at) + ") of " + name + "\n");
        return AdtsMeasureResult::Damaged;
    };
    for (;;) {
        if (buf.size() - at < 8192 && !eof) refill();
        AdtsFrame fr;
        if (!parseAdtsHeader(buf.data() + at, buf.size() - at, fr) || fr.frameLength <= fr.headerLength) break;
        const uint8_t* frame = buf.data() + at;
        ++frames;
        const stream_config cfg = adtsStreamConfig(fr);
        sink.sampleId = uint32_t(frames);
        WalkStats firstFrame;
        const WalkResult w = fr.rawBlocks == 0
                                 ? quelmorWalk(cfg, frame + fr.headerLength, fr.frameLength - fr.headerLength, &sink,
                                               started ? nullptr : &firstFrame)
                                 : WalkResult{};
        if (fr.rawBlocks != 0 || w.error) return unreadable();
        if (!started) {
            // The stream is taken as an MP4 track with the AudioSpecificConfig
            // of its first header: libfaad checks it, libavcodec decodes the
            // samples at the header's rate, libfaad at its own where
            // libavcodec refuses the configuration.
            const std::vector<uint8_t> asc = adtsAudioSpecificConfig(fr);
            FaadDecoder check;
            uint32_t faadRate = 0;
            uint8_t ch = 0;
            uint32_t hz = adtsSampleRate(fr);
            const bool faadTakes = check.handle() && check.initConfig(asc.data(), asc.size(), faadRate, ch);
            bool ready = faadTakes;
            if (what.decode) {
                samples.emplace();
                // libavcodec also takes what libfaad does not (7350 Hz).
                if (samples->open(asc, false, hz, ch)) {
                    ready = true;
                } else if (faadTakes) {
                    hz = faadRate;
                    ready = samples->open(asc, true, hz, ch);
                }
            }
            if (ready && !faadTakes) ch = fr.channelConfiguration == 7 ? 8 : fr.channelConfiguration;
            if (!ready) {
                report.diagnostic("Error: could not start the AAC decoder for " + name + "\n");
                return AdtsMeasureResult::Damaged;
            }
            first = fr;
            // libfaad counts two channels for a mono stream (it may carry
            // parametric stereo): the stream's one is told.
            unsigned told = ch == 2 && fr.channelConfiguration == 1 ? 1 : ch;
            // Channel configuration 0: the layout is in a program config
            // element, and libfaad names no channels before its first decode.
            // The streams of the first frame are the channels the stream codes.
            if (fr.channelConfiguration == 0) told = unsigned(firstFrame.streams);
            if (what.start && !what.start(hz, told)) return AdtsMeasureResult::Refused;
            if (what.analysis && what.beside && samples) piped.emplace(*what.analysis);
            started = true;
        }
        sink.fixups.clear();
        if (samples) {
            // The decoder was set up from the first header: a frame of
            // another stream is damage, as is one neither decoder reads.
            if (!sameAdtsStream(fr, first)) return unreadable();
            const int taken = samples->take(frame + fr.headerLength, fr.frameLength - fr.headerLength, peak,
                                            what.analysis, piped ? &*piped : nullptr, what.r128);
            if (taken == UnitSamples::kOtherRate) report.diagnostic("Error: HE_AAC/SBR files are not supported.\n");
            if (taken != 0) return unreadable();
        }
        at += fr.frameLength;
        if (what.progress && total > 0) {
            const int percent = int(std::min<uint64_t>((bufFileStart + at) * 100 / uint64_t(total), 100));
            if (percent > oldPercent) {
                oldPercent = percent;
                what.progress(uint32_t(percent), uint32_t(total));
            }
        }
    }
    if (frames == 0) {
        report.error("Can't find any valid ADTS frames in file " + name + "\n");
        return AdtsMeasureResult::NoFrames;
    }
    if (piped) piped->finish();
    if (samples) levels.peak = peak * 32768.0;
    levels.minGain = std::min(levels.minGain, sink.min_gain);
    levels.maxGain = std::max(levels.maxGain, sink.max_gain);
    return AdtsMeasureResult::Measured;
}
