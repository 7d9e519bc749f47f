// MP4 (AAC) files in the driver: recognised at setup and kept open for the
// whole run, their record kept as MP4 items, measured through the AAC gain
// engine, and closed (which is when they are rewritten) at the end.
#include "cli/mp4files.h"

#include <cstdio>

#include "aac/aacfile.h"
#include "analysis/gain_analysis.h"
#include "base/fileutil.h"
#include "base/journal.h"
#include "cli/ahead.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"

namespace {

// An MP4 file that cannot be processed ends the run. No AAC file has been
// finished yet; the driver drops the changes of every open one.
[[noreturn]] void stopRun(const char* name) {
    passError(32, 2, name, " is not a valid mp4/m4a file.\n");
    throw RunStopped{};
}

void readPair(GainData* gh, rg_tag_e tag, uint8_t& first, uint8_t& second, int& have) {
    int a = first, b = second;
    if (aac_get_tag_int_2(gh, tag, &a, &b) != 0) return;
    first = static_cast<uint8_t>(a);
    second = static_cast<uint8_t>(b);
    have = 1;
}

}  // namespace

void ReadQuelmorTags(GainData* gh, TavrickTagInfo* info) {
    if (aac_get_tag_float(gh, replaygain_album_gain, &info->albumGain) == 0) info->haveAlbumGain = 1;
    if (aac_get_tag_float(gh, replaygain_album_peak, &info->albumPeak) == 0) info->haveAlbumPeak = 1;
    readPair(gh, replaygain_album_minmax, info->albumMinGain, info->albumMaxGain, info->haveAlbumMinMaxGain);
    if (aac_get_tag_float(gh, replaygain_track_gain, &info->trackGain) == 0) info->haveTrackGain = 1;
    if (aac_get_tag_float(gh, replaygain_track_peak, &info->trackPeak) == 0) info->haveTrackPeak = 1;
    readPair(gh, replaygain_track_minmax, info->minGain, info->maxGain, info->haveMinMaxGain);
    if (aac_get_tag_int_2(gh, replaygain_undo, &info->undoLeft, &info->undoRight) == 0) info->haveUndo = 1;
    if (aac_get_tag_text(gh, MethodTag, info->method) == 0) info->haveMethod = info->methodStored = 1;
}

void WriteQuelmorTags(GainData* aacH, TavrickTagInfo* info) {
    if (info->haveAlbumGain) aac_set_tag_float(aacH, replaygain_album_gain, info->albumGain);
    if (info->haveAlbumPeak) aac_set_tag_float(aacH, replaygain_album_peak, info->albumPeak);
    if (info->haveAlbumMinMaxGain)
        aac_set_tag_int_2(aacH, replaygain_album_minmax, info->albumMinGain, info->albumMaxGain);
    if (info->haveTrackGain) aac_set_tag_float(aacH, replaygain_track_gain, info->trackGain);
    if (info->haveTrackPeak) aac_set_tag_float(aacH, replaygain_track_peak, info->trackPeak);
    if (info->haveMinMaxGain) aac_set_tag_int_2(aacH, replaygain_track_minmax, info->minGain, info->maxGain);
    if (info->haveUndo) aac_set_tag_int_2(aacH, replaygain_undo, info->undoLeft, info->undoRight);
    double target = 0.0;
    bool truePeak = false;
    if (info->haveMethod) {
        aac_set_tag_text(aacH, MethodTag, info->method);
        if (parseR128Method(info->method, target, truePeak))
            aac_set_tag_text(aacH, ReferenceTag, referenceLoudnessText(target));
        else
            aac_delete_tag(aacH, ReferenceTag);
    } else if (info->methodStored) {
        aac_delete_tag(aacH, MethodTag);
        aac_delete_tag(aacH, ReferenceTag);
    }
}

GainData* recogniseMp4File(DriverRun& run, int i) {
    const RunSettings& rs = runSettings;
    GainData* h = nullptr;
    if (aac_open(run.argv[i], rs.saveTime, run.report, &h) != 0) stopRun(run.argv[i]);
    return h;
}

void readMp4Record(DriverRun& run, int i) { ReadQuelmorTags(run.files[i].aac, &run.files[i].record); }

void writeMp4Record(const char* filename, GainData* aacH, TavrickTagInfo& tag) {
    // The items reach the file in a rewrite that replaces it; a file that
    // may not be written keeps its items, as an MP3 file keeps its tag.
    if (!mayModify(filename)) {
        passError(1, 3, "\nCan't open ", filename, " for modifying\n");
        return;
    }
    WriteQuelmorTags(aacH, &tag);
}

void clearMp4Record(DriverRun& run, int i) {
    if (!mayModify(run.argv[i])) {
        passError(1, 3, "\nCan't open ", run.argv[i], " for modifying\n");
        return;
    }
    aac_clear_rg_tags(run.files[i].aac);
}

void closeAacFiles(DriverRun& run) {
    for (size_t i = 0; i < run.files.size(); ++i) {
        NamedFile& f = run.files[i];
        if (!f.aac) continue;
        const FailureWatch watch(run, int(i));
        aac_close(f.aac);
        f.aac = nullptr;
    }
}

void abandonAacFiles(DriverRun& run) {
    for (NamedFile& f : run.files) {
        aac_abandon(f.aac);
        f.aac = nullptr;
    }
}

int changeAacGain(const char* filename, GainData* aacH, int leftgainchange, int rightgainchange) {
    if (leftgainchange == 0 && rightgainchange == 0) return 0;
    const DeferredSignals deferred;
    // The engine never writes the file itself, but a file that may not be
    // written is not replaced either, as for MP3 files.
    if (!mayModify(filename)) {
        passError(1, 3, "\nCan't open ", filename, " for modifying\n");
        return -1;
    }
    // The AAC gain engine changes the fields in its copy of the file, which
    // takes the file's place when the handle is closed.
    const int r = aac_modify_gain(aacH, leftgainchange, rightgainchange,
                                  runSettings.QuietMode ? nullptr : reportPercentWritten);
    if (r != 0) {
        passError(32, 1, "failed to modify gain\n");
        return r;
    }
    return 0;
}

namespace {

void refuseRate(const char* name, uint32_t rate) {
    char hz[16];
    std::snprintf(hz, sizeof hz, "%u", rate);
    passError(32, 4, name, ": the sample rate of ", hz, " Hz cannot be analysed; the file is left as it is\n");
}

}  // namespace

bool takeMp4Measurement(DriverRun& run, int i, AheadJob& job, FileMeasure& m) {
    if (job.outcome == AheadOutcome::RateRefused) {
        refuseRate(run.argv[i], job.rate);
        return false;
    }
    job.told.replay(run.report, [] { ++runStatus.numFiles; });
    if (job.thrown) std::rethrow_exception(job.thrown);
    if (job.outcome != AheadOutcome::Measured) stopRun(run.argv[i]);
    m = job.m;
    run.files[i].usable = 1;
    return true;
}

bool measureMp4File(DriverRun& run, int i, FileMeasure& m) {
    const RunSettings& rs = runSettings;
    const char* name = run.argv[i];
    GainData* h = run.files[i].aac;
    TavrickTagInfo& rec = run.files[i].record;
    // Loudness is measured only when it is asked for: samples fed without a
    // GetTitleGain would count towards the next file's track.
    const bool loudness = !rs.maxAmpOnly && (rec.recalc & RECALC_TRACK_GAIN);
    const uint32_t rate = aac_get_sample_rate(h);
    run.r128Track = newR128Measure(loudness, rec.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK));
    if (run.r128Track) {
        R128Loudness& r128 = *run.r128Track;
        if (!r128.start(aac_get_channels(h), rate, ChannelOrder::CentreFirst) && loudness) {
            refuseRate(name, rate);
            return false;
        }
        ++runStatus.numFiles;
        const ProgressCallback progress = rs.QuietMode ? nullptr : reportPercentAnalyzed;
        if (aac_compute_r128(h, r128, &m.maxsample, &m.mingain, &m.maxgain, progress) != 0) stopRun(name);
        r128.finish();
        m.maxsample = runPeak(&r128, m.maxsample);
        run.files[i].usable = 1;
        return true;
    }
    const bool engineReady = feedRate(run, rate, static_cast<long>(rate));
    if (!engineReady && loudness) {
        refuseRate(name, rate);
        return false;
    }
    ++runStatus.numFiles;
    const ProgressCallback progress = rs.QuietMode ? nullptr : reportPercentAnalyzed;
    const int r = loudness ? aac_compute_gain(h, run.gain(), &m.maxsample, &m.mingain, &m.maxgain, progress)
                           : aac_compute_peak(h, &m.maxsample, &m.mingain, &m.maxgain, progress);
    if (r != 0) stopRun(name);
    run.files[i].usable = 1;
    return true;
}
