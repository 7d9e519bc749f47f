// The measuring walk over the frames of an ADTS stream.
#include "aac/adtsmeasure.h"

#include <algorithm>
#include <vector>

#include "aac/unitsamples.h"
#include "aac/syntax/adts.h"
#include "aac/syntax/decode.h"
#include "aac/syntax/faaddecoder.h"
#include "base/report.h"

uint64_t adtsLeadingTagLength(const unsigned char* p, size_t n) {
    if (n < 10 || !(p[0] == 'I' && p[1] == 'D' && p[2] == '3' && p[3] != 0xFF && p[4] != 0xFF)) return 0;
    return 10 + (uint64_t(p[6]) << 21) + (uint64_t(p[7]) << 14) + (uint64_t(p[8]) << 7) + uint64_t(p[9]);
}

AdtsMeasureResult measureAdts(std::FILE* f, uint32_t audioEnd, const std::string& name, Report& report,
                              const AdtsMeasureRequest& what, AdtsLevels& levels) {
    // The audio, read in pieces that always hold a whole frame (8191 bytes at most).
    constexpr size_t CHUNK = 1 << 20;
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
    FaadDecoder decoder;
    GainFixupSink sink;
    NeAACDecFrameInfo info{};
    bool started = false;
    uint64_t frames = 0;
    uint32_t channels = 0;
    const long total = audioEnd == 0xFFFFFFFFu ? 0 : long(audioEnd);
    int oldPercent = -1;
    for (;;) {
        if (buf.size() - at < 8192 && !eof) refill();
        AdtsFrame fr;
        if (!parseAdtsHeader(buf.data() + at, buf.size() - at, fr) || fr.frameLength <= fr.headerLength) break;
        const uint8_t* frame = buf.data() + at;
        if (!started) {
            uint32_t hz = 0;
            uint8_t ch = 0;
            if (!decoder.handle() || !decoder.initAdts(frame, buf.size() - at, hz, ch)) {
                report.diagnostic("Error: could not start the AAC decoder for " + name + "\n");
                return AdtsMeasureResult::Damaged;
            }
            channels = ch;
            const unsigned told = ch == 2 && fr.channelConfiguration == 1 ? 1 : ch;
            if (what.start && !what.start(hz, told)) return AdtsMeasureResult::Refused;
            started = true;
        }
        ++frames;
        const stream_config cfg = adtsStreamConfig(fr);
        sink.sampleId = uint32_t(frames);
        const WalkResult w = fr.rawBlocks == 0 ? quelmorWalk(cfg, frame + fr.headerLength, fr.frameLength - fr.headerLength, &sink)
                                               : WalkResult{};
        if (fr.rawBlocks != 0 || w.error) {
            report.error("Can't read ADTS frame " + std::to_string(frames) + " (at byte " +
                         std::to_string(bufFileStart + at) + ") of " + name + "\n");
            return AdtsMeasureResult::Damaged;
        }
        sink.fixups.clear();
        if (what.decode) {
            const double* out = decoder.decode(frame, fr.frameLength, info);
            if (info.error == 0 && info.samples > 0 && out) {
                double peak = levels.peak / 32768.0;
                analyzeAacUnit(channels, peak, out, uint32_t(info.samples), what.analysis, nullptr, what.r128);
                levels.peak = peak * 32768.0;
            }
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
    levels.minGain = std::min(levels.minGain, sink.min_gain);
    levels.maxGain = std::max(levels.maxGain, sink.max_gain);
    return AdtsMeasureResult::Measured;
}
