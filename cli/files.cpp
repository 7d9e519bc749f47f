// The per-file frame of a run: setup, dispatch, the fixed changes and the
// change that keeps a file's stored record in step.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/paths.h"
#include "base/fileutil.h"
#include "base/journal.h"
#include "cli/ahead.h"
#include "cli/mp4files.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"
#include "track/kind.h"

namespace {

void clearPresence(TavrickTagInfo& r) {
    r.haveTrackGain = r.haveTrackPeak = r.haveAlbumGain = r.haveAlbumPeak = 0;
    r.haveUndo = r.haveMinMaxGain = r.haveAlbumMinMaxGain = 0;
    r.haveInfoGain = 0;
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

// A run that measures reuses stored figures only when they were measured
// as it measures: another method, target or peak kind (no method item:
// ReplayGain 1 with sample peaks) is measured again, and the record takes
// the run's method.
void adoptRunMethod(TavrickTagInfo& r, const std::string& method) {
    const bool same = r.haveMethod ? method == r.method : method.empty();
    if (same) return;
    forgetAnalysis(r);
    r.method = method;
    r.haveMethod = method.empty() ? 0 : 1;
    r.dirty = 1;
}

// Whether the files' turns measure (rather than check, delete, undo or change by a fixed amount).
bool analysingRun(const DriverRun& run) {
    const RunSettings& rs = runSettings;
    return !rs.checkTagOnly && !rs.undoChanges && !run.d.directSingleChannelGain && !run.d.directGain &&
           !rs.deleteTag;
}

// Whether the album values stored in the files can be trusted: every file
// must carry exactly the first file's.
void decideAlbumRecalc(DriverRun& run) {
    const RunSettings& rs = runSettings;
    run.albumRecalc = 0;
    if (rs.skipTag || rs.forceRecalculateTag) {
        run.albumRecalc = RECALC_TRACK_GAIN;
        return;
    }
    if (rs.deleteTag) return;
    const int first = run.d.fileStart;
    if (runStatus.totFiles > 1) {
        const TavrickTagInfo& ref = run.files[first].record;
        run.curAlbumGain = ref.albumGain;
        run.curAlbumPeak = ref.albumPeak;
        run.curAlbumMinGain = ref.albumMinGain;
        run.curAlbumMaxGain = ref.albumMaxGain;
    } else {
        run.curAlbumGain = run.curAlbumPeak = 0.0;
        run.curAlbumMinGain = run.curAlbumMaxGain = 0;
    }
    if (runStatus.totFiles <= 1 || run.d.applyTrack) return;
    for (int i = first; i < run.argc; ++i) {
        const TavrickTagInfo& r = run.files[i].record;
        if (run.files[i].sameAs != -1) continue;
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
        textPuts(rs.r128 ? "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\tAlbum gain\t"
                           "Album dB gain\tAlbum Max Amplitude\tAlbum Max global_gain\tAlbum Min global_gain\t"
                           "Loudness method\n"
                         : "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\tAlbum gain\t"
                           "Album dB gain\tAlbum Max Amplitude\tAlbum Max global_gain\tAlbum Min global_gain\n");
    else if (rs.undoChanges)
        textPuts("File\tleft global_gain change\tright global_gain change\n");
    else
        textPuts("File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n");
    std::fflush(stdout);
}

void applyFixed(DriverRun& run, int i, int left, int right) {
    const RunSettings& rs = runSettings;
    FileOutcome& o = run.outcomes[i];
    o.action = FileAction::Changed;
    o.changeLeft = left;
    o.changeRight = right;
    const char* name = run.argv[i];
    applyGainChange(run, run.files[i], name, left, right);
    if (!rs.QuietMode && runStatus.gSuccess) std::fputs("\ndone\n", stderr);
}

void noteWaiting(const std::string& name) {
    if (runSettings.QuietMode) return;
    std::fprintf(stderr, "Waiting for another program to finish with %s...\n", name.c_str());
    std::fflush(stderr);
}

// How many files a run may keep locked from setup to its end: half of the
// descriptors it may open, the soft limit raised as far as it goes.
size_t lockShare() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 256;
    if (r.rlim_cur < r.rlim_max) {
        rlimit up = r;
        up.rlim_cur = r.rlim_max == RLIM_INFINITY ? 1048576 : r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &up) == 0) r = up;
    }
    const rlim_t cur = r.rlim_cur == RLIM_INFINITY ? 1048576 : r.rlim_cur;
    return cur > 64 ? size_t(cur / 2 - 16) : size_t(cur / 4);
}

// Locks file i, takes back a change of it that was cut short, and sees
// whether an earlier name of the run leads to the same file. False when
// the file is to be left alone.
bool lockFile(DriverRun& run, int i) {
    const char* name = run.argv[i];
    // Checked before locking: our own lock on the earlier name would hold us up.
    struct stat st;
    if (stat(name, &st) == 0) {
        for (int j = run.d.fileStart; j < i; ++j) {
            if (run.files[j].sameAs != -1 || run.files[j].lockedAs.dev != uint64_t(st.st_dev) ||
                run.files[j].lockedAs.ino != uint64_t(st.st_ino))
                continue;
            run.files[i].sameAs = j;
            std::fprintf(stderr, "%s is the same file as %s: it is worked on once\n", name, run.argv[j]);
            std::fflush(stderr);
            return false;
        }
    }
    if (run.files[i].lock.acquire(name, noteWaiting) != FileLock::Result::Locked) return true;  // reported by its path
    std::string why;
    switch (recoverInterruptedChange(name, run.files[i].lock.fd(), why)) {
    case JournalRecovery::None:
        break;
    case JournalRecovery::RolledBack:
        std::fprintf(stderr, "%s: an interrupted change was taken back; the file is as it was before it\n", name);
        std::fflush(stderr);
        break;
    case JournalRecovery::CopyRemoved:
        std::fprintf(stderr, "%s: the unfinished copy of an interrupted change was removed\n", name);
        std::fflush(stderr);
        break;
    case JournalRecovery::Mismatch:
        // Never obeyed, never removed: what it is, only its owner can say.
        run.files[i].sameAs = LEFT_ALONE;
        run.files[i].lock.release();
        passError(1, 6, "\n", name, " has a journal that does not match it; nothing was changed\n", "(", why.c_str(),
                  ")\n");
        return false;
    case JournalRecovery::Failed:
        run.files[i].sameAs = LEFT_ALONE;
        run.files[i].lock.release();
        passError(1, 5, "\nCan't work on ", name, ": ", why.c_str(), "; the file was left as it is\n");
        return false;
    }
    run.files[i].lock.identity(run.files[i].lockedAs);
    return true;
}

// A file whose lock was let go after setup is locked again for its turn;
// one that changed meanwhile is left alone, its record being out of date.
bool relockForTurn(DriverRun& run, int i) {
    if (run.files[i].lock.held() || run.files[i].lockedAs.dev == 0) return true;
    FileIdentity now;
    if (run.files[i].lock.acquire(run.argv[i], noteWaiting) != FileLock::Result::Locked || !run.files[i].lock.identity(now) ||
        now.unchanged(run.files[i].lockedAs))
        return true;
    run.files[i].lock.release();
    passError(1, 3, "\n", run.argv[i], " was changed by another program during this run; it was left as it is\n");
    return false;
}

// What file i holds, told from its content through the run's lock on it
// (or, where the run holds none, a descriptor of its own).
track::TrackKind recogniseFile(DriverRun& run, int i) {
    if (run.files[i].lock.held()) return track::recogniseTrack(run.files[i].lock.fd());
    std::FILE* f = openRegularFile(run.argv[i], "rb");
    if (!f) return track::TrackKind::Mpeg;
    const track::TrackKind kind = track::recogniseTrack(fileno(f));
    std::fclose(f);
    return kind;
}

std::string trimmed(const std::string& text) {
    const size_t from = text.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return {};
    const size_t to = text.find_last_not_of(" \t\r\n");
    return text.substr(from, to - from + 1);
}

}  // namespace

FailureWatch::FailureWatch(DriverRun& run, int i) : run_(run), i_(i), before_(runStatus.failures) {
    runStatus.lastError.clear();
}

FailureWatch::~FailureWatch() {
    if (clean() || i_ < 0 || size_t(i_) >= run_.outcomes.size()) return;
    FileOutcome& o = run_.outcomes[size_t(i_)];
    o.failed = true;
    if (o.error.empty()) o.error = trimmed(runStatus.lastError);
    if (o.error.empty()) o.error = "failed";
}

bool FailureWatch::clean() const { return runStatus.failures == before_; }

void keepStoredRecord(NamedFile& f) {
    const int recalc = f.record.recalc;
    f.record = f.asRead;
    f.record.dirty = 0;
    f.record.recalc = recalc;
    f.recordKept = true;
}

void setupFiles(DriverRun& run) {
    const RunSettings& rs = runSettings;
    run.files.clear();
    run.files.resize(static_cast<size_t>(run.argc > 0 ? run.argc : 0));
    run.outcomes.assign(run.files.size(), FileOutcome{});
    run.albumOutcome = AlbumOutcome{};

    if (run.d.databaseFormat && !run.headerRowDone) printHeaderRow();
    run.headerRowDone = true;

    const size_t share = lockShare();
    size_t held = 0;
    const bool analysing = analysingRun(run);
    const std::string method = runMethod();
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        const char* name = run.argv[i];
        TavrickTagInfo& rec = run.files[i].record;
        run.files[i].usable = 0;
        const FailureWatch watch(run, i);
        if (!lockFile(run, i)) {
            run.outcomes[i].duplicate = run.files[i].sameAs >= 0;
            continue;
        }
        releaseFileTags(run.files[i].tagPlaces);
        rec.dirty = 0;
        rec.recalc = 0;
        clearPresence(rec);
        run.files[i].aac = recogniseMp4File(run, i);
        run.outcomes[i].mp4 = run.files[i].aac != nullptr;
        // An ADTS stream goes the MP3 file's way, with the AAC frames walked
        // in place of Layer III frames.
        run.files[i].adts = !run.files[i].aac && recogniseFile(run, i) == track::TrackKind::Adts;
        run.outcomes[i].adts = run.files[i].adts;
        // The ReplayGain frames of an MP3 file's ID3v2 tag: written with
        // --id3v2; otherwise those it has follow every change of its audio.
        FileTagsStruct& places = run.files[i].tagPlaces;
        if (!run.files[i].aac && !run.files[i].adts && !rs.skipTag) {
            places.id3v2 = rs.id3v2 ? Id3v2Frames::Write : Id3v2Frames::Follow;
            places.id3v2Version = rs.id3v2Version;
        }
        if (!rs.skipTag && !rs.deleteTag) {
            if (run.files[i].aac)
                readMp4Record(run, i);
            else
                ReadTavrickAPETag(name, &rec, &run.files[i].tagPlaces);
        }
        run.files[i].asRead = rec;
        run.files[i].recordKept = false;
        if (rs.forceRecalculateTag) forgetAnalysis(rec);
        if (!rs.skipTag && analysing) adoptRunMethod(rec, method);
        // A record whose frames the tag lacks (or holds otherwise) is
        // written again, frames and all.
        if (analysing && rs.id3v2 && !rec.dirty && leadingTagWanted(name, rec, places)) rec.dirty = 1;
        if (run.files[i].lock.held() && ++held > share) run.files[i].lock.release();
    }

    if (!rs.skipTag && !rs.forceRecalculateTag && !rs.deleteTag) {
        for (int i = run.d.fileStart; i < run.argc; ++i) {
            TavrickTagInfo& rec = run.files[i].record;
            if (run.files[i].sameAs != -1) continue;
            if (!rs.maxAmpOnly && !rec.haveTrackGain) rec.recalc |= RECALC_TRACK_GAIN;
            if (!rec.haveTrackPeak) rec.recalc |= RECALC_PEAK;
            if (!rec.haveMinMaxGain) rec.recalc |= RECALC_MIN_MAX;
        }
    }
    decideAlbumRecalc(run);
}

void processFiles(DriverRun& run) {
    const RunSettings& rs = runSettings;
    const bool analysing = analysingRun(run);
    // With -j the files are measured ahead on worker threads; everything else
    // stays here, in file order. Destroyed before the files are let go,
    // whatever ends the loop.
    std::unique_ptr<MeasureAhead> ahead;
    if (analysing && run.d.jobs > 1) ahead = std::make_unique<MeasureAhead>(run, run.d.jobs);
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        if (run.files[i].sameAs != -1) continue;
        const std::unique_ptr<AheadJob> measured = ahead ? ahead->take(i) : nullptr;
        const FailureWatch watch(run, i);
        const bool relocked = !run.files[i].lock.held();
        if (!relockForTurn(run, i)) continue;
        run.files[i].record.recalc |= run.albumRecalc;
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
            analyseFile(run, i, measured.get());
        // Past the run's share of descriptors the lock lasts for the turn only.
        if (relocked) run.files[i].lock.release();
    }
}

void releaseFiles(DriverRun& run) {
    for (NamedFile& f : run.files) releaseFileTags(f.tagPlaces);
    closeAacFiles(run);
    // The locks go last: the MP4 files are rewritten as they close.
    run.files.clear();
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

namespace {

Mp3ChangeOptions mp3ChangeOptions(const NamedFile& file) {
    const RunSettings& rs = runSettings;
    Mp3ChangeOptions o;
    o.adts = file.adts;
    o.throughCopy = rs.UsingTemp;
    o.keepTimes = rs.saveTime;
    o.reckless = rs.Reckless;
    o.progress = rs.QuietMode ? nullptr : reportPercentWritten;
    return o;
}

}  // namespace

int changeFileGain(DriverRun& run, const NamedFile& named, const char* filename, int leftgainchange,
                   int rightgainchange, bool wrapGain) {
    if (named.aac) return changeAacGain(filename, named.aac, leftgainchange, rightgainchange);
    Mp3File& file = run.mp3;
    file.open(filename);
    return changeGain(file, filename, leftgainchange, rightgainchange, wrapGain, mp3ChangeOptions(named));
}

void applyGainChange(DriverRun& run, NamedFile& file, const char* filename, int leftgainchange, int rightgainchange) {
    const RunSettings& rs = runSettings;
    if (rs.skipTag)
        changeFileGain(run, file, filename, leftgainchange, rightgainchange, rs.wrapGain);
    else
        changeGainAndTag(run, file, filename, leftgainchange, rightgainchange, rs.wrapGain);
}

void writeIfDirty(DriverRun& run, int i, const char* lead) {
    TavrickTagInfo& rec = run.files[i].record;
    if (runSettings.skipTag || !rec.dirty) return;
    textf("%sWriting tag information for %s\n", lead, run.argv[i]);
    writeRecord(run.argv[i], run.files[i].aac, rec, run.files[i].tagPlaces);
}

void changeGainAndTag(DriverRun& run, NamedFile& named, const char* filename, int leftgainchange, int rightgainchange,
                      bool wrapGain) {
    GainData* aacH = named.aac;
    TavrickTagInfo& tag = named.record;
    FileTagsStruct& fileTag = named.tagPlaces;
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
    if (aacH) {
        if (changeAacGain(filename, aacH, leftgainchange, rightgainchange) != 0) return;
        // The record goes with the change, into the same rewrite: whether the
        // file may be written is known only when that rewrite takes its place.
        recordGainChange(tag, leftgainchange, rightgainchange, wrapGain);
        WriteQuelmorTags(aacH, &tag);
        return;
    }
    // The record goes into the file as part of the change itself.
    TavrickTagInfo after = tag;
    recordGainChange(after, leftgainchange, rightgainchange, wrapGain);
    Mp3File& file = run.mp3;
    file.open(filename, fileTag.tagOffset);
    const int r = changeGainWithRecord(file, filename, leftgainchange, rightgainchange, wrapGain,
                                       mp3ChangeOptions(named), RecordToStore{&after, &fileTag});
    if (r == CHANGEGAIN_RECORD_TAKEN_BACK)
        passError(1, 3, "\nThe gain change to ", filename, " was taken back: the file is as it was\n");
    else if (r == CHANGEGAIN_RECORD_PENDING)
        passError(1, 3, "\nThe gain change to ", filename,
                  " could not be taken back yet: the next run that names the file takes it back\n");
    else if (r == CHANGEGAIN_RECORD_LOST)
        passError(1, 3, "\nThe gain change to ", filename, " could not be taken back; its undo information is missing\n");
    // A file without a frame to change keeps its record: there is nothing to undo.
    if (r != 0 || file.rewrite.framesChanged == 0) return;
    tag = after;
}

bool writeRecord(const char* filename, GainData* aacH, TavrickTagInfo& tag, FileTagsStruct& fileTag) {
    if (aacH) {
        writeMp4Record(filename, aacH, tag);
        return true;
    }
    return WriteTavrickAPETag(stdioReport(), filename, &tag, &fileTag, runSettings.saveTime) == 1;
}
