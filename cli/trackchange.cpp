// The Track change after an analysis, the clipping question, and the paths
// that work on the stored results alone: check, delete and undo.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/analysis.h"
#include "cli/clipping.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "base/fileutil.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"

namespace {

// The paths that work on the stored results alone still need the file: one
// that cannot be opened (missing, not a regular file, not readable) fails
// the run and is named on standard error, while the path's own output (a
// table row, perhaps) stays as it is.
bool requireReadable(const DriverRun& run, int i) {
    if (run.files[i].aac) return true;
    if (std::FILE* f = openRegularFile(run.argv[i], "rb")) {
        std::fclose(f);
        return true;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "Can't open %s for reading\n", run.argv[i]);
    std::fflush(stderr);
    noteFileFailure(std::string("Can't open ") + run.argv[i] + " for reading");
    return false;
}

// How the stored figures were measured, in words.
std::string methodWords(const TavrickTagInfo& r) {
    // Three cases: no method stored means ReplayGain 1, a method that parseR128Method does not
    // accept is shown as stored, and a parsed one is spelled out. A target of -18 without true
    // peak gives "EBU R128 at -18.00 LUFS, sample peak".
    double target = 0.0;
    bool truePeak = false;
    if (!r.haveMethod) return "ReplayGain 1, sample peak";
    if (!parseR128Method(r.method, target, truePeak)) return r.method;
    char buf[96];
    std::snprintf(buf, sizeof buf, "EBU R128 at %.2f LUFS, %s peak", target, truePeak ? "true" : "sample");
    return buf;
}

}  // namespace

int queryUserForClipping(const char* argv_mainloop, int intGainChange) {
    std::fprintf(stderr, "\nWARNING: %s may clip with mp3 gain change %d\n", argv_mainloop, intGainChange);
    std::fflush(stdout);
    std::fflush(stderr);
    // Takes one character at a time, so any other input, the newline after an answer included,
    // leads to the question being put again. Only y, n in either case, or the end of input leave
    // the loop.
    for (;;) {
        std::fputs("Make change? [y/n]:", stderr);
        std::fflush(stderr);
        const int ch = std::getchar();
        // Nobody is left to answer: the file stays as it is.
        if (ch == EOF) return 0;
        const int answer = std::toupper(ch);
        if (answer == 'Y') return 1;
        if (answer == 'N') return 0;
    }
}

// The loss comes from the limits of the field: one at 250 raised by 10 steps is held at 255, and
// taking 10 steps back then gives 245, not 250.
void warnLimitedFields(const char* filename, uint64_t fields) {
    std::fflush(stdout);
    std::fprintf(stderr, "WARNING: %llu global_gain fields of %s will be held at 0 or 255 by this change; undoing it "
                         "cannot restore them\n", static_cast<unsigned long long>(fields), filename);
    std::fflush(stderr);
}

// Change the file by its own suggested step count, lowered or questioned
// where the peak would clip.
void applyTrackChange(DriverRun& run, int i, Float_t maxsample, int intGainChange) {
    const DriverSettings& d = run.d;
    const char* name = run.argv[i];

    if (intGainChange == 0) {
        textf("No changes to %s are necessary\n", name);
        writeIfDirty(run, i, "...but tag needs update: ");
        run.path.first = 1;
        return;
    }
    if (d.autoClip) {
        if (maxsample > 0.0) {
            const int limit = clipFreeSteps16(maxsample);
            if (intGainChange > limit) {
                textf("Applying auto-clipped mp3 gain change of %d to %s\n(Original suggested gain was %d)\n", limit,
                      name, intGainChange);
                intGainChange = limit;
            }
        }
    } else if (!d.ignoreClipWarning && clipsAt(maxsample, intGainChange, 32767.0)) {
        if (!queryUserForClipping(name, intGainChange)) {
            run.outcomes[i].action = FileAction::Skipped;
            writeIfDirty(run, i, "");
            run.path.first = 1;
            return;
        }
    }
    textf("Applying mp3 gain change of %d to %s...\n", intGainChange, name);
    run.outcomes[i].action = FileAction::Changed;
    run.outcomes[i].changeLeft = run.outcomes[i].changeRight = intGainChange;
    run.path.first = 1;
    applyGainChange(run, run.files[i], name, intGainChange, intGainChange);
}

void checkStoredResults(DriverRun& run, int i) {
    const char* name = run.argv[i];
    const TavrickTagInfo& r = run.files[i].record;
    const int trackSteps = r.haveTrackGain ? roundGainSteps(r.trackGain) : 0;
    const int albumSteps = r.haveAlbumGain ? roundGainSteps(r.albumGain) : 0;
    auto clips = [&](int steps) { return r.haveTrackPeak && clipsAt(r.trackPeak, steps, 1.0); };
    requireReadable(run, i);
    FileOutcome& o = run.outcomes[i];
    o.action = FileAction::Checked;
    if (r.haveTrackGain && r.haveTrackPeak && r.haveMinMaxGain) {
        o.haveTrack = true;
        o.trackDb = r.trackGain;
        o.trackSteps = trackSteps;
        o.maxSample = r.trackPeak * 32768.0;
        o.maxGain = r.maxGain;
        o.minGain = r.minGain;
    }

    if (runSettings.id3v2 && !run.files[i].aac && !run.files[i].adts) {
        o.haveId3v2 = true;
        bool read = true;
        o.id3v2Frames = leadingReplayGainFrames(name, &read);
        // Frames that could not be read are not shown as none.
        if (!read)
            passError(1, 3, "\nThe ID3v2 tag of ", name, " cannot be read; its ReplayGain frames are not shown\n");
    }

    if (!run.d.databaseFormat) {
        textf("%s\n", name);
        if (r.haveMethod) textf("Loudness method: %s\n", methodWords(r).c_str());
        if (r.haveTrackGain) {
            textf("Recommended \"Track\" dB change: %f\n", r.trackGain);
            textf("Recommended \"Track\" mp3 gain change: %d\n", trackSteps);
            if (clips(trackSteps)) textf("WARNING: some clipping may occur with this gain change!\n");
        }
        if (r.haveTrackPeak) textf("Max PCM sample at current gain: %f\n", r.trackPeak * 32768.0);
        if (r.haveMinMaxGain) {
            textf("Max mp3 global gain field: %d\n", r.maxGain);
            textf("Min mp3 global gain field: %d\n", r.minGain);
        }
        if (r.haveAlbumGain) {
            textf("Recommended \"Album\" dB change: %f\n", r.albumGain);
            textf("Recommended \"Album\" mp3 gain change: %d\n", albumSteps);
            // The album change is judged against this file's own peak.
            if (clips(albumSteps)) textf("WARNING: some clipping may occur with this gain change!\n");
        }
        if (r.haveAlbumPeak) textf("Max Album PCM sample at current gain: %f\n", r.albumPeak * 32768.0);
        if (r.haveAlbumMinMaxGain) {
            textf("Max Album mp3 global gain field: %d\n", r.albumMaxGain);
            textf("Min Album mp3 global gain field: %d\n", r.albumMinGain);
        }
        // With --id3v2 the frames players read are shown beside the record.
        for (const auto& [description, text] : o.id3v2Frames)
            textf("ID3v2 frame %s: %s\n", description.c_str(), text.c_str());
        textf("\n");
        return;
    }
    textf("%s\t", name);
    if (r.haveTrackGain)
        textf("%d\t%f\t", trackSteps, r.trackGain);
    else
        textf("NA\tNA\t");
    if (r.haveTrackPeak)
        textf("%f\t", r.trackPeak * 32768.0);
    else
        textf("NA\t");
    if (r.haveMinMaxGain)
        textf("%d\t%d\t", r.maxGain, r.minGain);
    else
        textf("NA\tNA\t");
    if (r.haveAlbumGain)
        textf("%d\t%f\t", albumSteps, r.albumGain);
    else
        textf("NA\tNA\t");
    if (r.haveAlbumPeak)
        textf("%f\t", r.albumPeak * 32768.0);
    else
        textf("NA\t");
    if (r.haveAlbumMinMaxGain)
        textf("%d\t%d", r.albumMaxGain, r.albumMinGain);
    else
        textf("NA\tNA");
    // With --r128 the table has a column for the method.
    if (runSettings.r128) textf("\t%s", r.haveMethod ? r.method.c_str() : "RG1");
    textf("\n");
    std::fflush(stdout);
}

void deleteStoredResults(DriverRun& run, int i) {
    // A file that cannot be read keeps its record, as told.
    if (!requireReadable(run, i)) return;
    run.outcomes[i].action = FileAction::Deleted;
    if (run.files[i].aac)
        clearMp4Record(run, i);
    else
        RemoveTavrickAPETag(stdioReport(), run.argv[i], runSettings.saveTime,
                            run.files[i].adts   ? Id3v2Frames::Leave
                            : runSettings.id3v2 ? Id3v2Frames::Write
                                                : Id3v2Frames::Follow);
}

void undoFileChanges(DriverRun& run, int i) {
    const RunSettings& rs = runSettings;
    const char* name = run.argv[i];
    TavrickTagInfo& rec = run.files[i].record;
    if (rec.haveUndo && (rec.undoLeft != 0 || rec.undoRight != 0)) {
        const int left = rec.undoLeft, right = rec.undoRight;
        run.outcomes[i].action = FileAction::Undone;
        run.outcomes[i].changeLeft = left;
        run.outcomes[i].changeRight = right;
        if (run.d.databaseFormat) {
            textf("%s\t%d\t%d\n", name, left, right);
        } else if (!rs.QuietMode) {
            std::fprintf(stderr, "Undoing tavrick changes (%d,%d) to %s...\n", left, right, name);
        }
        // The undo wraps exactly when the stored changes did, whatever this
        // run's -w says: only the same rule takes them back.
        changeGainAndTag(run, run.files[i], name, left, right, rec.undoWrap != 0);
        return;
    }
    requireReadable(run, i);
    run.outcomes[i].action = FileAction::Skipped;
    if (run.d.databaseFormat)
        textf("%s\t0\t0\n", name);
    else if (!rs.QuietMode)
        std::fprintf(stderr, rec.haveUndo ? "No changes to undo in %s\n" : "No undo information in %s\n", name);
}
