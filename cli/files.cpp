// The per-file frame of a run: setup, dispatch, the fixed changes and the
// change that keeps a file's stored record in step.
#include <cstdio>

#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"
#include "mp3/reader.h"

namespace {

void clearPresence(TavrickTagInfo& r) {
    r.haveTrackGain = r.haveTrackPeak = r.haveAlbumGain = r.haveAlbumPeak = 0;
    r.haveUndo = r.haveMinMaxGain = r.haveAlbumMinMaxGain = 0;
}

// Drops the stored analysis values, keeping the undo information.
void forgetAnalysis(TavrickTagInfo& r) {
    int* flags[] = {&r.haveTrackGain, &r.haveTrackPeak, &r.haveAlbumGain,
                    &r.haveAlbumPeak, &r.haveMinMaxGain, &r.haveAlbumMinMaxGain};
    for (int* f : flags) {
        if (*f) r.dirty = 1;
        *f = 0;
    }
}

// Whether the album values stored in the files can be trusted: every file
// must carry exactly the first file's.
void decideAlbumRecalc(DriverRun& run) {
    const RunSettings& rs = runSettings;
    FileTables& t = run.t;
    run.albumRecalc = 0;
    if (rs.skipTag || rs.forceRecalculateTag) {
        run.albumRecalc = RECALC_TRACK_GAIN;
        return;
    }
    if (rs.deleteTag) return;
    const int first = run.d.fileStart;
    if (rs.totFiles > 1) {
        const TavrickTagInfo& ref = t.fileRecords[first];
        run.curAlbumGain = ref.albumGain;
        run.curAlbumPeak = ref.albumPeak;
        run.curAlbumMinGain = ref.albumMinGain;
        run.curAlbumMaxGain = ref.albumMaxGain;
    } else {
        run.curAlbumGain = run.curAlbumPeak = 0.0;
        run.curAlbumMinGain = run.curAlbumMaxGain = 0;
    }
    if (rs.totFiles <= 1 || run.d.applyTrack) return;
    for (int i = first; i < run.argc; ++i) {
        const TavrickTagInfo& r = t.fileRecords[i];
        if (!rs.maxAmpOnly && (!r.haveAlbumGain || r.albumGain != run.curAlbumGain))
            run.albumRecalc |= RECALC_TRACK_GAIN;
        if (!r.haveAlbumPeak || r.albumPeak != run.curAlbumPeak) run.albumRecalc |= RECALC_PEAK;
        if (!r.haveAlbumMinMaxGain || r.albumMaxGain != run.curAlbumMaxGain || r.albumMinGain != run.curAlbumMinGain)
            run.albumRecalc |= RECALC_MIN_MAX;
    }
}

void printHeaderRow() {
    const RunSettings& rs = runSettings;
    if (rs.checkTagOnly)
        std::fputs("File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\tAlbum gain\t"
                   "Album dB gain\tAlbum Max Amplitude\tAlbum Max global_gain\tAlbum Min global_gain\n",
                   stdout);
    else if (rs.undoChanges)
        std::fputs("File\tleft global_gain change\tright global_gain change\n", stdout);
    else
        std::fputs("File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n", stdout);
    std::fflush(stdout);
}

void applyFixed(DriverRun& run, int i, int left, int right) {
    const RunSettings& rs = runSettings;
    const char* name = run.argv[i];
    GainData* h = run.t.aacHandles[i];
    if (rs.skipTag)
        changeGain(name, h, left, right, rs.wrapGain);
    else
        changeGainAndTag(name, h, left, right, rs.wrapGain, run.t.fileRecords[i], run.t.fileTagPlaces[i]);
    if (!rs.QuietMode && rs.gSuccess) std::fputs("\ndone\n", stderr);
}

}  // namespace

void setupFiles(DriverRun& run) {
    const RunSettings& rs = runSettings;
    FileTables& t = run.t;
    const size_t n = static_cast<size_t>(run.argc > 0 ? run.argc : 0);
    t.fileUsable.assign(n, 0);
    t.fileRecords.assign(n, TavrickTagInfo{});
    t.fileTagPlaces.clear();
    t.fileTagPlaces.resize(n);
    t.aacHandles.assign(n, nullptr);

    if (run.d.databaseFormat) printHeaderRow();

    for (int i = run.d.fileStart; i < run.argc; ++i) {
        const char* name = run.argv[i];
        TavrickTagInfo& rec = t.fileRecords[i];
        t.fileUsable[i] = 0;
        mp3Reader.curfilename = name;
        releaseFileTags(t.fileTagPlaces[i]);
        rec.dirty = 0;
        rec.recalc = 0;
        clearPresence(rec);
        t.aacHandles[i] = recogniseMp4File(run, i);
        if (!rs.skipTag && !rs.deleteTag) {
            if (t.aacHandles[i])
                readMp4Record(run, i);
            else
                ReadTavrickAPETag(name, &rec, &t.fileTagPlaces[i]);
        }
        if (rs.forceRecalculateTag) forgetAnalysis(rec);
    }

    if (!rs.skipTag && !rs.forceRecalculateTag && !rs.deleteTag) {
        for (int i = run.d.fileStart; i < run.argc; ++i) {
            TavrickTagInfo& rec = t.fileRecords[i];
            if (!rs.maxAmpOnly && !rec.haveTrackGain) rec.recalc |= RECALC_TRACK_GAIN;
            if (!rec.haveTrackPeak) rec.recalc |= RECALC_PEAK;
            if (!rec.haveMinMaxGain) rec.recalc |= RECALC_MIN_MAX;
        }
    }
    decideAlbumRecalc(run);
}

void processFiles(DriverRun& run) {
    const RunSettings& rs = runSettings;
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        startAnalysisTurn(run, i);
        run.t.fileRecords[i].recalc |= run.albumRecalc;
        mp3Reader.curfilename = run.argv[i];
        if (rs.checkTagOnly)
            checkStoredResults(run, i);
        else if (rs.undoChanges)
            undoFileChanges(run, i);
        else if (run.d.directSingleChannelGain)
            singleChannelChange(run, i);
        else if (run.d.directGain)
            fixedChange(run, i);
        else if (rs.deleteTag)
            deleteStoredResults(run, i);
        else
            analyseFile(run, i);
    }
}

void releaseFiles(DriverRun& run) {
    for (FileTagsStruct& places : run.t.fileTagPlaces) releaseFileTags(places);
    closeAacFiles(run);
    run.t = FileTables{};
}

void fixedChange(DriverRun& run, int i) {
    const int v = run.d.directGainVal;
    if (!runSettings.QuietMode) std::fprintf(stderr, "Applying gain change of %d to %s...\n", v, run.argv[i]);
    applyFixed(run, i, v, v);
}

void singleChannelChange(DriverRun& run, int i) {
    const int v = run.d.directGainVal;
    const int ch = runSettings.whichChannel;
    if (!runSettings.QuietMode)
        std::fprintf(stderr, "Applying gain change of %d to CHANNEL %d of %s...\n", v, ch, run.argv[i]);
    if (ch == 0)
        applyFixed(run, i, v, 0);
    else
        applyFixed(run, i, 0, v);
}

void changeGainAndTag(const char* filename, GainData* aacH, int leftgainchange, int rightgainchange, bool wrapGain,
                      TavrickTagInfo& tag, FileTagsStruct& fileTag) {
    if (leftgainchange == 0 && rightgainchange == 0) return;
    // The undo values are stored in four characters each; a change they
    // could not record is not made.
    if (!gainChangeFitsRecord(tag, leftgainchange, rightgainchange)) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%d,%d", leftgainchange, rightgainchange);
        passError(32, 5, "Can't apply gain change (", numbers, ") to ", filename,
                  ": its undo information would lie outside -999..+999 steps; the file was not changed\n");
        return;
    }
    if (changeGain(filename, aacH, leftgainchange, rightgainchange, wrapGain) != 0) return;
    // A file without a frame to change keeps its record: there is nothing to undo.
    if (!aacH && gainRewrite.framesChanged == 0) return;
    const TavrickTagInfo before = tag;
    recordGainChange(tag, leftgainchange, rightgainchange, wrapGain);
    if (writeRecord(filename, aacH, tag, fileTag) || aacH) return;
    // A change whose undo information could not be stored is not kept.
    tag = before;
    if (revertGainChange(filename) == 0)
        passError(1, 3, "\nThe gain change to ", filename, " was taken back: the file is as it was\n");
    else
        passError(1, 3, "\nThe gain change to ", filename, " could not be taken back; its undo information is missing\n");
}

bool writeRecord(const char* filename, GainData* aacH, TavrickTagInfo& tag, FileTagsStruct& fileTag) {
    if (aacH) {
        writeMp4Record(filename, aacH, tag);
        return true;
    }
    return WriteTavrickAPETag(filename, &tag, &fileTag, runSettings.saveTime) == 1;
}
