// Developer tool: walks every access unit of an AAC stream (an ADTS file, or
// the audio track of an MP4 file) and prints where each recorded global_gain lies.
//
//   aacwalk [--stats] FILE
//   aacwalk --bench REPEATS FILE
//
// One line per unit: INDEX<TAB>SIZE<TAB>CONSUMED_BYTES<TAB>RESULT<TAB>FIELDS,
// FIELDS being OFFSET.BIT:CHANNEL=VALUE separated by spaces, then
// "units N errors E". A unit is an error when its walk fails or does not end
// exactly at the unit's end. Exit status 0 only when E is 0. --stats adds the
// counts of the coding tools met on standard error. --bench times REPEATS
// walks of every unit (gain records made and freed, as a gain change does)
// beside libfaad's and libavcodec's decode of the same units, and prints the
// throughputs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aac/syntax/adts.h"
#include "aac/syntax/avdecoder.h"
#include "aac/syntax/decode.h"
#include "aac/syntax/faaddecoder.h"
#include "aac/syntax/ics.h"
#include "mp4/mp4file.h"

namespace {

bool readFile(const char* name, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The access units of the input and the configuration to walk them with.
struct Units {
    stream_config config;
    std::vector<std::vector<uint8_t>> mp4Samples;  // MP4 input: the samples of the audio track
    std::vector<AdtsFrame> frames;                 // ADTS input
    size_t trailing = 0;                           // ADTS bytes after the last whole frame
};

// The stream configuration from an AudioSpecificConfig, as the gain engine takes it.
bool configFromAsc(std::vector<uint8_t>& asc, stream_config& c) {
    mp4AudioSpecificConfig rec{};
    if (asc.empty() || NeAACDecAudioSpecificConfig(asc.data(), (unsigned long)asc.size(), &rec) < 0) return false;
    c = streamConfigOf(rec);
    return true;
}

bool readMp4(const char* name, Units& u) {
    try {
        MP4File file;
        file.Read(name);
        if (file.GetNumberOfTracks(MP4_AUDIO_TRACK_TYPE) != 1) {
            std::fprintf(stderr, "aacwalk: %s must hold exactly one audio track\n", name);
            return false;
        }
        MP4TrackId track = file.FindTrackId(0, MP4_AUDIO_TRACK_TYPE);
        std::vector<uint8_t> asc;
        if (!file.GetTrackESConfiguration(track, asc) || !configFromAsc(asc, u.config)) {
            std::fprintf(stderr, "aacwalk: %s has no usable AudioSpecificConfig\n", name);
            return false;
        }
        const uint32_t n = file.GetTrackNumberOfSamples(track);
        u.mp4Samples.resize(n);
        for (uint32_t id = 1; id <= n; ++id) file.ReadSample(track, id, u.mp4Samples[id - 1]);
    } catch (const MP4Error& e) {
        std::fprintf(stderr, "aacwalk: %s: %s\n", name, e.what());
        return false;
    }
    return true;
}

int bench(const std::vector<uint8_t>& data, const std::vector<AdtsFrame>& frames, int repeats) {
    size_t payload = 0;
    for (const AdtsFrame& f : frames) payload += f.frameLength - f.headerLength;
    GainFixupSink gd;
    stream_config config;
    unsigned long failures = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const AdtsFrame& f = frames[i];
            config = adtsStreamConfig(f);
            gd.sampleId = (uint32_t)(i + 1);
            WalkResult w = quelmorWalk(config, data.data() + f.offset + f.headerLength,
                                       f.frameLength - f.headerLength, &gd);
            failures += w.error != 0;
        }
        gd.releaseFixups();
    }
    const double walk = secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        FaadDecoder dec;
        uint32_t rate;
        uint8_t ch;
        if (!dec.initAdts(data.data(), data.size(), rate, ch)) {
            std::fprintf(stderr, "aacwalk: libfaad refuses the stream\n");
            return 2;
        }
        for (const AdtsFrame& f : frames) {
            NeAACDecFrameInfo info{};
            dec.decode(data.data() + f.offset, f.frameLength, info);
            failures += info.error != 0;
        }
    }
    const double decode = secondsSince(t0);

    // libavcodec on the raw units, from the AudioSpecificConfig the first header gives.
    const AdtsFrame& h = frames.front();
    const uint8_t asc[2] = {uint8_t(((h.profile + 1) << 3) | (h.sf_index >> 1)),
                            uint8_t(((h.sf_index & 1) << 7) | (h.channelConfiguration << 3))};
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        AvAacDecoder dec;
        if (!dec.open(asc, sizeof asc)) {
            std::fprintf(stderr, "aacwalk: libavcodec refuses the stream\n");
            return 2;
        }
        for (const AdtsFrame& f : frames)
            failures += !dec.decode(data.data() + f.offset + f.headerLength, f.frameLength - f.headerLength);
    }
    const double lavc = secondsSince(t0);
    const double units = (double)frames.size() * repeats, mb = (double)payload * repeats / 1e6;
    std::printf("units %zu bytes %zu repeats %d failures %lu\n", frames.size(), payload, repeats, failures);
    std::printf("walk       %10.0f units/s %8.2f MB/s\n", units / walk, mb / walk);
    std::printf("libfaad    %10.0f units/s %8.2f MB/s\n", units / decode, mb / decode);
    std::printf("libavcodec %10.0f units/s %8.2f MB/s\n", units / lavc, mb / lavc);
    std::printf("walk/libfaad speed ratio %.1f\n", decode / walk);
    std::printf("libavcodec/libfaad speed ratio %.2f\n", decode / lavc);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool wantStats = argc == 3 && std::strcmp(argv[1], "--stats") == 0;
    int repeats = 0;
    if (argc == 4 && std::strcmp(argv[1], "--bench") == 0) repeats = std::atoi(argv[2]);
    if (argc != 2 && !wantStats && repeats <= 0) {
        std::fprintf(stderr, "usage: aacwalk [--stats] FILE\n       aacwalk --bench REPEATS FILE\n");
        return 2;
    }
    const char* name = argv[argc - 1];
    std::vector<uint8_t> data;
    if (!readFile(name, data)) {
        std::fprintf(stderr, "aacwalk: cannot read %s\n", name);
        return 2;
    }
    Units in;
    const bool mp4 = data.size() >= 8 && std::memcmp(data.data() + 4, "ftyp", 4) == 0;
    if (mp4) {
        if (repeats > 0) {
            std::fprintf(stderr, "aacwalk: --bench takes ADTS input\n");
            return 2;
        }
        if (!readMp4(name, in)) return 2;
    } else {
        in.frames = splitAdts(data.data(), data.size(), &in.trailing);
        if (in.frames.empty()) {
            std::fprintf(stderr, "aacwalk: %s is neither an MP4 file nor an ADTS stream\n", name);
            return 2;
        }
        if (repeats > 0) return bench(data, in.frames, repeats);
    }
    const size_t count = mp4 ? in.mp4Samples.size() : in.frames.size();
    GainFixupSink gd;
    stream_config config;
    WalkStats stats;
    unsigned long errors = 0;
    std::string line;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* unit;
        size_t size;
        bool oneBlock = true;
        if (mp4) {
            unit = in.mp4Samples[i].data();
            size = in.mp4Samples[i].size();
            config = in.config;
        } else {
            const AdtsFrame& f = in.frames[i];
            unit = data.data() + f.offset + f.headerLength;
            size = f.frameLength - f.headerLength;
            config = adtsStreamConfig(f);
            oneBlock = f.rawBlocks == 0;  // frames of several blocks are not walked as such
        }
        gd.sampleId = (uint32_t)(i + 1);
        WalkResult w = quelmorWalk(config, unit, size, &gd, &stats);
        const uint64_t consumed = (w.bitsconsumed + 7) / 8;
        if (w.error || consumed != size || !oneBlock) ++errors;
        line = std::to_string(i + 1) + '\t' + std::to_string(size) + '\t' + std::to_string(consumed) +
               '\t' + std::to_string(w.error) + '\t';
        bool first = true;
        for (const GainFixup& g : gd.fixups) {
            if (!first) line += ' ';
            first = false;
            line += std::to_string(g.sample_offset) + '.' + std::to_string(g.bit_offset) + ':' +
                    std::to_string(g.channel) + '=' + std::to_string(g.orig_gain);
        }
        gd.fixups.clear();
        std::puts(line.c_str());
    }
    if (in.trailing) {
        std::fprintf(stderr, "aacwalk: %zu bytes after the last frame are not an ADTS frame\n", in.trailing);
        ++errors;
    }
    std::printf("units %zu errors %lu\n", count, errors);
    if (wantStats) {
        std::fprintf(stderr, "streams %lu short %lu escapes %lu ms %lu tns %lu pulse %lu prediction %lu ltp %lu "
                     "fill %lu dse %lu pce %lu\nsections by codebook:",
                     stats.streams, stats.shortStreams, stats.escapes, stats.msMask, stats.tns, stats.pulse,
                     stats.prediction, stats.ltp, stats.fill, stats.dse, stats.pce);
        for (unsigned cb = 0; cb < 32; ++cb)
            if (stats.sections[cb]) std::fprintf(stderr, " %u:%lu", cb, stats.sections[cb]);
        std::fprintf(stderr, "\n");
    }
    return errors ? 1 : 0;
}
