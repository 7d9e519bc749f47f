// After the per-file loop: the album result, its storing and report, the
// album change, and the final writing of the records of a plain analysis run.
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/gain_analysis.h"
#include "cli/analysis.h"
#include "cli/clipping.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/gain.h"

namespace {

// Turns the per-file records into one album figure. albumSteps picks the album gain, folds the
// usable files' peaks and gain ranges into an AlbumResult, and puts the values into the records
// before any change is made, so that a record written later carries them. Control then splits: an
// album change hands over to albumChange, which deals with the records itself, while a plain
// analysis ends in finalPass. The records' dirty flag links these steps: storing sets it where a
// value really moved, and finalPass writes just the usable files that have it.
struct AlbumResult {
    double maxmaxsample = 0.0;  // largest track peak, fraction of full scale
    uint8_t maxmaxgain = 0;
    uint8_t minmingain = 255;
};

// One option that changes files or treats tags specially is enough to make this false, and
// finalPass is then not run.
bool plainAnalysisRun(const DriverRun& run) {
    const RunSettings& rs = runSettings;
    const DriverSettings& d = run.d;
    return !d.applyTrack && !d.applyAlbum && !d.directGain && !d.directSingleChannelGain && !rs.deleteTag &&
           !rs.skipTag && !rs.checkTagOnly && !rs.undoChanges;
}

void finalPass(DriverRun& run) {
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        TavrickTagInfo& rec = run.files[i].record;
        if (!run.files[i].usable || !rec.dirty) continue;
        const FailureWatch watch(run, i);
        writeRecord(run.argv[i], run.files[i].aac, rec, run.files[i].tagPlaces);
    }
}

// Takes the album gain before the user's dB offset, which albumSteps adds afterwards. Files whose
// record was kept are left as they are.
void storeAlbumValues(DriverRun& run, double albumDb, const AlbumResult& a) {
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        TavrickTagInfo& r = run.files[i].record;
        if (run.files[i].recordKept) continue;
        // A gain that moves by less than 0.01 dB leaves the record alone: with -3.500 stored, a
        // new -3.505 causes no write. When only the amplitude is sought there is no album gain to
        // store, yet range and peak below are still updated.
        if (!runSettings.maxAmpOnly && (!r.haveAlbumGain || std::fabs(albumDb - r.albumGain) >= 0.01)) {
            r.albumGain = albumDb;
            r.haveAlbumGain = 1;
            r.dirty = 1;
        }
        if (!r.haveAlbumMinMaxGain || r.albumMinGain != a.minmingain || r.albumMaxGain != a.maxmaxgain) {
            r.albumMinGain = a.minmingain;
            r.albumMaxGain = a.maxmaxgain;
            r.haveAlbumMinMaxGain = 1;
            r.dirty = 1;
        }
        const double moved = std::fabs(a.maxmaxsample - r.albumPeak);
        if (!r.haveAlbumPeak || moved >= 0.0001) {
            // Two thresholds apply. Stored 0.50000 against 0.50005 changes nothing; against
            // 0.50020 the value in memory is replaced, but the file is marked for writing only if
            // the move also reaches the slack peakSlack gives for that file.
            if (!r.haveAlbumPeak || moved >= peakSlack(run.files[i], 0.0001)) r.dirty = 1;
            r.albumPeak = a.maxmaxsample;
            r.haveAlbumPeak = 1;
        }
    }
}

// The clipping question, with the signals an album change holds back let
// through while it waits for the answer.
int askWithSignals(DriverRun& run, const char* name, int n) {
    const bool held = run.albumSignals != nullptr;
    // Destroying the object ends the deferral, so an ending signal can act while the user is being
    // asked. It is made again only if it was held on entry.
    run.albumSignals.reset();
    const int answer = queryUserForClipping(name, n);
    if (held) run.albumSignals = std::make_unique<DeferredSignals>();
    return answer;
}

// One change of n steps for every usable file, lowered so that the loudest
// file does not clip with -k, questioned per file otherwise.
void albumChange(DriverRun& run, int n, const AlbumResult& a) {
    const DriverSettings& d = run.d;
    // The limit can only lower the change: with a limit of 2, 5 steps become 2 and -3 stays -3.
    // Without a peak above zero there is nothing to derive a limit from.
    if (d.autoClip && a.maxmaxsample > 0.0) {
        const int limit = clipFreeStepsUnit(a.maxmaxsample);
        if (n > limit) {
            textf("Applying auto-clipped mp3 gain change of %d to album\n(Original suggested gain was %d)\n", limit, n);
            n = limit;
        }
    }
    // Comes after the auto-clip limit, so the plan is begun with the steps really applied. If it
    // cannot begin, no file is touched.
    if (n != 0 && !runSettings.skipTag && !beginAlbumPlan(run, n)) return;
    for (int i = d.fileStart; i < run.argc; ++i) {
        if (!run.files[i].usable) continue;
        const char* name = run.argv[i];
        TavrickTagInfo& rec = run.files[i].record;
        const FailureWatch watch(run, i);
        // Also reached when the limit has brought the change down to 0; a dirty record must still
        // be written here, because finalPass does not run after an album change.
        if (n == 0) {
            textf("\nNo changes to %s are necessary\n", name);
            writeIfDirty(run, i, "...but tag needs update: ");
            continue;
        }
        // A zero answer skips this file alone; the loop goes on to change the others, and the
        // skipped file's dirty record is still written.
        if (!d.ignoreClipWarning && clipsAt(rec.trackPeak, n, 1.0) && !askWithSignals(run, name, n)) {
            run.outcomes[i].action = FileAction::Skipped;
            writeIfDirty(run, i, "");
            continue;
        }
        textf("Applying mp3 gain change of %d to %s...\n", n, name);
        run.outcomes[i].action = FileAction::Changed;
        run.outcomes[i].changeLeft = run.outcomes[i].changeRight = n;
        applyGainChange(run, run.files[i], name, n, n);
    }
}

}  // namespace

void albumSteps(DriverRun& run) {
    const RunSettings& rs = runSettings;
    const DriverSettings& d = run.d;
    if (runStatus.numFiles > 0 && !d.applyTrack) {
        double albumDb;
        if (run.albumRecalc & RECALC_TRACK_GAIN && rs.r128 && !rs.maxAmpOnly) {
            std::vector<const R128Loudness*> tracks;
            for (const auto& t : run.r128Album) tracks.push_back(t.get());
            albumDb = r128Figure(R128Loudness::album(tracks));
        } else if (run.albumRecalc & RECALC_TRACK_GAIN) {
            albumDb = rs.maxAmpOnly ? 0.0 : GetAlbumGain(run.album());
        } else {
            // Nothing was recalculated, so the first file's record speaks for the album, with its
            // track gain standing in when it holds no album gain.
            const TavrickTagInfo& first = run.files[d.fileStart].record;
            albumDb = first.haveAlbumGain ? first.albumGain : first.trackGain;
        }
        if (albumDb == GAIN_NOT_ENOUGH_SAMPLES) {
            std::fputs("Not enough samples in mp3 files to do analysis\n", errorOutput());
            std::fflush(stdout);
            noteFileFailure();
            run.albumOutcome.failed = true;
            run.albumOutcome.error = "Not enough samples in mp3 files to do analysis";
            // Without an album change the run goes on to finalPass, so the tracks' own results are
            // still written.
            if (d.applyAlbum) return;
        } else {
            AlbumResult a;
            for (int i = d.fileStart; i < run.argc; ++i) {
                if (!run.files[i].usable) continue;
                // A value the record lacks (a file that kept its record) counts as nothing.
                const TavrickTagInfo& r = run.files[i].record;
                // Peak and range are tested apart, since a record may hold one without the other.
                // If no file has a range, the starting values 0 and 255 remain as maximum and
                // minimum.
                if (r.haveTrackPeak && r.trackPeak > a.maxmaxsample) a.maxmaxsample = r.trackPeak;
                if (!r.haveMinMaxGain) continue;
                if (r.maxGain > a.maxmaxgain) a.maxmaxgain = r.maxGain;
                if (r.minGain < a.minmingain) a.minmingain = r.minGain;
            }
            // A single file gets album values only if an album change was asked for.
            if (!rs.skipTag && (runStatus.numFiles > 1 || d.applyAlbum)) storeAlbumValues(run, albumDb, a);

            const double dBchange = albumDb + d.dBGainMod;
            const int steps = addSteps(roundGainSteps(dBchange), d.tavrickMod);
            AlbumOutcome& ao = run.albumOutcome;
            ao.have = true;
            ao.db = dBchange;
            ao.steps = steps;
            // Peaks are kept as fractions of full scale and reported on the 16-bit scale: 0.5
            // becomes 16384.
            ao.maxSample = a.maxmaxsample * 32768.0;
            ao.maxGain = a.maxmaxgain;
            ao.minGain = a.minmingain;
            for (int i = d.fileStart; i < run.argc; ++i) run.outcomes[i].inAlbum = run.files[i].usable != 0;
            if (d.databaseFormat) {
                textf("\"Album\"\t%d\t%f\t%f\t%d\t%d\n", steps, dBchange, a.maxmaxsample * 32768.0, a.maxmaxgain,
                      a.minmingain);
                std::fflush(stdout);
            }
            if (d.applyAlbum) {
                albumChange(run, steps, a);
                return;
            }
            if (!d.databaseFormat) {
                textf("\nRecommended \"Album\" dB change for all files: %f\n", dBchange);
                textf("Recommended \"Album\" mp3 gain change for all files: %d\n", steps);
                for (int i = d.fileStart; i < run.argc; ++i) {
                    if (run.files[i].usable && clipsAt(run.files[i].record.trackPeak, steps, 1.0))
                        textf("WARNING: with this global gain change, some clipping may occur in file %s\n",
                              run.argv[i]);
                }
            }
        }
    }
    if (plainAnalysisRun(run)) finalPass(run);
}
