// Walking an AAC track: locating every global_gain, measuring loudness and
// peak, and changing the located fields (kept in memory until the file is rewritten).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "aac/aacengine.h"
#include "aac/syntax/avdecoder.h"
#include "aac/syntax/decode.h"
#include "aac/syntax/faaddecoder.h"
#include "aac/unitsamples.h"
#include "analysis/gain_analysis.h"
#include "analysis/piped_analysis.h"
#include "analysis/r128_loudness.h"
#include "base/report.h"

namespace {

// Lets the file's descriptor go when a walk or a batch of patches is over,
// however it ends: a file waiting for its turn or for the end of the run holds none.
struct ReleaseWhenDone {
    MP4MetaFile* file;
    ~ReleaseWhenDone() {
        try {
            if (file) file->Release();
        } catch (const MP4Error&) {
        }
    }
};

// Where a change that walks the track again stands with the named file.
enum class NamedFile { Same, Replaced, Unopenable };

// The located fields belong to the file read at open (the changes made so
// far lie over its bytes in memory).
NamedFile namedFileNow(const GainData* gd) {
    if (!gd->mp4MetaFile) return NamedFile::Same;
    const int fd = open(gd->mp4file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return NamedFile::Unopenable;
    const bool same = gd->mp4MetaFile->IsSameFile(fd);
    close(fd);
    return same ? NamedFile::Same : NamedFile::Replaced;
}

// Finds again the fields of a walk whose list was let go: the same bytes
// give the same list. The analysis values stay those of the analysis.
int walkAgain(GainData* gd) {
    gd->walk_released = 0;
    switch (namedFileNow(gd)) {
    case NamedFile::Same: break;
    case NamedFile::Replaced:
        reportMp4Failure(gd, "could not change", "the file was replaced or changed after it was read");
        return -1;
    case NamedFile::Unopenable:
        // Going into write mode reports it, as it would have without the walk.
        return 0;
    }
    const int analyze = gd->analyze;
    const decode_t peak = gd->peak;
    const uint8_t minGain = gd->walk.min_gain, maxGain = gd->walk.max_gain;
    gd->analyze = 0;
    const int result = walkAacTrack(gd, nullptr, nullptr);
    gd->analyze = analyze;
    gd->peak = peak;
    gd->walk.min_gain = minGain;
    gd->walk.max_gain = maxGain;
    if (result != 0) gd->abort = 1;
    return result;
}

int computeImpl(GainData* gd, double* peak, uint8_t* min_gain, uint8_t* max_gain, ProgressCallback reportProgress,
                GainAnalysis* analysis, R128Loudness* r128, bool beside) {
    if (!gd) return -1;
    int result = 0;
    if (!gd->gain_read || !gd->analyze) {
        gd->abort_before_walk = gd->abort;
        gd->peak = 0.0;
        gd->walk.resetRange();
        gd->analyze = 1;
        result = walkAacTrack(gd, reportProgress, analysis, r128, beside);
        gd->gain_read = 1;
    }
    if (peak) *peak = gd->peak * 32768.0;
    if (min_gain) *min_gain = gd->walk.min_gain;
    if (max_gain) *max_gain = gd->walk.max_gain;
    return result;
}

}  // namespace

int walkAacTrack(GainData* gd, ProgressCallback reportProgress, GainAnalysis* analysis, R128Loudness* r128,
                 bool beside) {
    gd->walk.releaseFixups();
    gd->walk_released = 0;
    MP4MetaFile* file = gd->mp4MetaFile;
    if (!file) return 1;
    const ReleaseWhenDone release{file};
    // Every walk starts from decoders just set up from the configuration,
    // as the first walk of a file always has. libfaad checks the
    // configuration as it did at open; libavcodec decodes the samples.
    FaadDecoder check;
    uint32_t rate = 0;
    uint8_t channels = 0;
    const std::vector<uint8_t>& asc = gd->audioSpecificConfig;
    std::optional<UnitSamples> samples;
    if (gd->analyze) samples.emplace();
    if (!check.handle() || asc.empty() || !check.initConfig(asc.data(), asc.size(), rate, channels) ||
        (samples && !samples->open(asc, gd->faadSamples, gd->samplerate, gd->channels))) {
        gd->report->diagnostic("Error: could not start the AAC decoder for " + gd->mp4file_name + "\n");
        gd->abort = 1;
        return 1;
    }
    const MP4TrackId track = MP4TrackId(gd->track);
    std::vector<uint8_t> bytes;
    // Done before the walk returns, however it ends.
    std::optional<PipedAnalysis> piped;
    if (analysis && beside && gd->analyze) piped.emplace(*analysis);
    PipedAnalysis* const besideAnalysis = piped ? &*piped : nullptr;
    try {
        const uint32_t n = file->GetTrackNumberOfSamples(track);
        if (n == 0) return 0;
        // One field per channel of each unit, as the configuration counts
        // them: the list is made in one piece instead of doubling its way
        // there (which holds old and new at once).
        static constexpr uint8_t kChannelsOf[8] = {0, 1, 2, 3, 4, 5, 6, 8};
        const uint8_t cc = gd->config.channelConfiguration;
        if (cc < 8) gd->walk.fixups.reserve(size_t(n) * kChannelsOf[cc]);
        const uint32_t fileSize = uint32_t(file->GetFileSize());
        int oldPercent = -1;
        for (uint32_t id = 1; id <= n; ++id) {
            gd->walk.sampleId = id;
            file->ReadSample(track, id, bytes);
            // An empty sample still goes through the walk, which refuses it.
            unsigned char none = 0;
            const unsigned char* data = bytes.empty() ? &none : bytes.data();
            uint8_t error = quelmorWalk(gd->config, data, bytes.size(), &gd->walk).error;
            if (error == 0 && samples) {
                const int taken = samples->take(data, bytes.size(), gd->peak, analysis, besideAnalysis, r128);
                if (taken == UnitSamples::kOtherRate) {
                    gd->report->diagnostic("Error: HE_AAC/SBR files are not supported.\n");
                    gd->abort = 1;
                    return 1;
                }
                error = uint8_t(taken);
            }
            const int percent = int(std::min<uint64_t>(uint64_t(id) * 100 / n, 100));
            if (reportProgress && percent > oldPercent) {
                oldPercent = percent;
                reportProgress(uint32_t(percent), fileSize);
            }
            if (error != 0) {
                gd->report->diagnostic("Error: invalid file format " + gd->mp4file_name +
                                       ", code=" + std::to_string(int(error)) + "\n");
                gd->abort = 1;
                return error;
            }
        }
    } catch (const MP4Error& e) {
        gd->report->diagnostic(e.report() + "\n");
        gd->report->diagnostic("Reading from MP4 file failed. \n");
        return 1;
    }
    if (piped) piped->finish();
    return 0;
}

std::string aac_sample_decoder_name() {
    return AvAacDecoder::builtWith() + " (FFmpeg), " + FaadDecoder::builtWith() +
           " (FAAD2) where libavcodec refuses the stream";
}

int aac_compute_gain(GainData* gh, GainAnalysis& analysis, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress, bool beside) {
    return computeImpl(gh, peak, min_gain, max_gain, reportProgress, &analysis, nullptr, beside);
}

int aac_compute_peak(GainData* gh, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress) {
    return computeImpl(gh, peak, min_gain, max_gain, reportProgress, nullptr, nullptr, false);
}

int aac_compute_r128(GainData* gh, R128Loudness& r128, double* peak, uint8_t* min_gain, uint8_t* max_gain,
                     ProgressCallback reportProgress) {
    return computeImpl(gh, peak, min_gain, max_gain, reportProgress, nullptr, &r128, false);
}

namespace {

// The channel configuration of an AudioSpecificConfig (object type, rate
// index with an explicit rate after index 15, then four bits); -1 when short.
int configuredChannels(const std::vector<uint8_t>& asc) {
    auto bits = [&](size_t from, size_t count) {
        uint32_t v = 0;
        for (size_t b = from; b < from + count; ++b) v = v << 1 | ((asc[b / 8] >> (7 - b % 8)) & 1u);
        return v;
    };
    size_t at = 5;
    if (asc.size() * 8 < at) return -1;
    if (bits(0, 5) == 31) at += 6;  // escaped object type
    if (asc.size() * 8 < at + 4) return -1;
    const uint32_t rateIndex = bits(at, 4);
    at += 4 + (rateIndex == 15 ? 24 : 0);
    if (asc.size() * 8 < at + 4) return -1;
    return int(bits(at, 4));
}

}  // namespace

uint32_t aac_get_channels(GainData* gh) {
    if (!gh) return 0;
    // The decoder makes two channels of a mono stream (in case it carries
    // parametric stereo, which it cannot know in advance).
    return gh->channels == 2 && configuredChannels(gh->audioSpecificConfig) == 1 ? 1 : gh->channels;
}

void aac_forget_measurement(GainData* gd) {
    if (!gd || !gd->gain_read) return;
    gd->walk.releaseFixups();
    gd->walk.resetRange();
    gd->walk_released = 0;
    gd->peak = 0.0;
    gd->gain_read = 0;
    gd->analyze = 0;
    gd->abort = gd->abort_before_walk;
}

void aac_release_walk(GainData* gd) {
    // A failed file keeps what it has: it is not changed any more.
    if (!gd || gd->abort || gd->walk.fixups.empty()) return;
    gd->walk.releaseFixups();
    gd->walk_released = 1;
}

namespace {

// The patch that writes orig_gain + delta into the bits gf describes.
MP4MetaFile::SamplePatch gainPatch(int delta, const GainFixup& gf) {
    return {uint8_t(gf.orig_gain + delta), gf.sample_offset, gf.bit_offset};
}

}  // namespace

int aac_modify_gain(GainData* gd, int left, int right, ProgressCallback reportProgress) {
    if (!gd) return -1;
    if (gd->channels != 2 && left != right) {
        gd->report->diagnostic(
            "Error: individual channel adjustments are only supported on\n2-channel (stereo) files.\n");
        gd->abort = 1;
        return -1;
    }
    if (!gd->gain_read) {
        gd->analyze = 0;
        const int result = walkAacTrack(gd, reportProgress, nullptr);
        gd->gain_read = 1;
        if (result != 0) {
            gd->abort = 1;
            return result;
        }
    } else if (gd->walk_released) {
        const int result = walkAgain(gd);
        if (result != 0) return result;
    }
    // Every field is checked before the first one is written.
    for (const GainFixup& f : gd->walk.fixups) {
        if (f.channel > 1) continue;
        const int delta = f.channel == 0 ? left : right;
        if (uint32_t(int(f.orig_gain) + delta) > 255u) {
            gd->report->diagnostic("Error: Wrap while modifying gain.\n");
            gd->abort = 1;
            return -1;
        }
    }
    MP4MetaFile* file = PrepareToWrite(gd);
    if (!file) {
        gd->walk.releaseFixups();
        return -1;
    }
    const ReleaseWhenDone release{file};
    const MP4TrackId track = MP4TrackId(gd->track);
    try {
        // The fields of a sample follow each other in the list: each sample
        // is patched with one read and one write.
        std::vector<MP4MetaFile::SamplePatch> patches;
        const std::vector<GainFixup>& fields = gd->walk.fixups;
        for (size_t i = 0; i < fields.size();) {
            const uint32_t sample = fields[i].sampleId;
            patches.clear();
            for (; i < fields.size() && fields[i].sampleId == sample; ++i)
                if (fields[i].channel <= 1)
                    patches.push_back(gainPatch(fields[i].channel == 0 ? left : right, fields[i]));
            if (!patches.empty()) file->ModifySampleBytes(track, sample, patches.data(), patches.size());
        }
        file->Release();
    } catch (const MP4Error& e) {
        // Some fields may be changed already: the changes must not reach the file.
        reportMp4Failure(gd, "could not change the gain of", e.report());
        gd->walk.releaseFixups();
        return -1;
    }
    gd->walk.releaseFixups();
    return 0;
}
