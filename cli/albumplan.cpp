// Albums all or nothing: the plan of an album change, written before its
// first file is changed, and the taking back of a change that did not reach
// every file of its album (cut short by a kill, or a file that failed).
//
// A file of the plan is changed exactly when its record holds the plan's
// undo values less the plan's steps, and unchanged when it holds the plan's
// own: the record and the audio move together, each file's journal sees to
// that. An album that every file or no file of reached is finished as it is;
// any other is taken back file by file, as an undo of just that change.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/albumplan.h"
#include "base/journal.h"
#include "base/report.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"

namespace {

void tell(const std::string& text) {
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// A plan whose copies could not all be removed is left for the next run.
bool endPlan(const AlbumPlan& plan) {
    std::string at, why;
    if (removeAlbumPlan(plan, at, why)) return true;
    passError(1, 5, "\nThe album plan beside ", at.c_str(), " could not be removed (", why.c_str(),
              "): the next run that names a file of the album removes it\n");
    return false;
}

enum class PlanState { Unchanged, Changed };

// The undo values a record holds, 0 and 0 for none.
void undoOf(const TavrickTagInfo& r, int& left, int& right) {
    left = r.haveUndo ? r.undoLeft : 0;
    right = r.haveUndo ? r.undoRight : 0;
}

}  // namespace

bool beginAlbumPlan(DriverRun& run, int steps) {
    AlbumPlan plan;
    plan.steps = steps;
    plan.wrap = runSettings.wrapGain != 0;
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        if (!run.files[i].usable) continue;
        AlbumPlanFile f;
        char* real = realpath(run.argv[i], nullptr);
        FileIdentity id;
        if (!real || !identityOfName(real, id)) {
            std::free(real);
            passError(1, 3, "\nCan't apply the album change: ", run.argv[i],
                      " cannot be looked at; no file was changed\n");
            run.albumOutcome.failed = true;
            return false;
        }
        splitPath(real, f.folder, f.name);
        std::free(real);
        f.dev = id.dev;
        f.ino = id.ino;
        f.size = id.size;
        undoOf(run.files[i].record, f.undoLeft, f.undoRight);
        plan.files.push_back(std::move(f));
    }
    // One file is all or nothing by its journal alone.
    if (plan.files.size() < 2) return true;
    if (!newAlbumPlanId(plan.id)) {
        passError(1, 1, "\nCan't apply the album change: no random bits for its plan; no file was changed\n");
        run.albumOutcome.failed = true;
        return false;
    }
    // From here until the plan is ended, a signal waits for the album (but
    // not for an answer to the clipping question).
    run.albumSignals = std::make_unique<DeferredSignals>();
    std::string at, why;
    if (!writeAlbumPlan(plan, at, why)) {
        run.albumSignals.reset();
        passError(1, 5, "\nCan't apply the album change: its plan cannot be written beside ", at.c_str(), " (",
                  why.c_str(), "); no file was changed\n");
        run.albumOutcome.failed = true;
        return false;
    }
    run.albumPlan = std::make_unique<AlbumPlan>(std::move(plan));
    run.albumFailuresMark = runStatus.failures;
    return true;
}

void finishAlbumPlan(DriverRun& run, bool whole) {
    if (!run.albumPlan) return;
    const std::unique_ptr<AlbumPlan> plan = std::move(run.albumPlan);
    if (whole && runStatus.failures == run.albumFailuresMark)
        endPlan(*plan);
    else
        settleAlbumPlan(*plan);
    run.albumSignals.reset();
}

bool settleAlbumPlan(const AlbumPlan& plan) {
    const RunSettings saved = runSettings;
    const int totFiles = runStatus.totFiles, numFiles = runStatus.numFiles;
    RunSettings s = saved;
    s.checkTagOnly = s.undoChanges = s.deleteTag = s.skipTag = s.forceRecalculateTag = 0;
    s.id3v2 = s.id3v2Version = 0;
    s.wrapGain = plan.wrap ? 1 : 0;
    setRunSettings(s);

    std::vector<std::string> paths;
    for (const AlbumPlanFile& f : plan.files) paths.push_back(f.path());
    std::vector<char*> argv;
    for (std::string& p : paths) argv.push_back(p.data());
    DriverRun sub;
    sub.d.directGain = 1;  // no analysis: the stored figures stay as they are
    sub.d.fileStart = 0;
    sub.d.jobs = 1;
    sub.argv = argv.data();
    sub.argc = int(argv.size());
    sub.mp3.rewrite.onLimitedFields = warnLimitedFields;
    runStatus.totFiles = sub.argc;
    const long failuresBefore = runStatus.failures;

    bool ok = true;
    const DeferredSignals deferred;
    try {
        setupFiles(sub);
        std::vector<PlanState> states;
        for (int i = 0; i < sub.argc; ++i) {
            const AlbumPlanFile& f = plan.files[size_t(i)];
            const NamedFile& file = sub.files[size_t(i)];
            if (file.sameAs != -1 || file.lockedAs.dev == 0) {
                passError(1, 3, "\nThe album plan of ", argv[size_t(i)],
                          " cannot be carried out: the file cannot be worked on; nothing was changed\n");
                ok = false;
                continue;
            }
            int left = 0, right = 0;
            undoOf(file.record, left, right);
            if (left == f.undoLeft && right == f.undoRight) {
                states.push_back(PlanState::Unchanged);
            } else if (long(left) == long(f.undoLeft) - plan.steps && long(right) == long(f.undoRight) - plan.steps &&
                       albumPlanNames(plan, f, file.lockedAs.dev, file.lockedAs.ino, file.lockedAs.ctimeSec,
                                      file.lockedAs.ctimeNsec)) {
                states.push_back(PlanState::Changed);
            } else {
                passError(1, 3, "\n", argv[size_t(i)], " does not match its album plan; nothing was changed\n");
                ok = false;
            }
        }
        bool someUnchanged = false;
        for (const PlanState st : states) someUnchanged = someUnchanged || st == PlanState::Unchanged;
        // Every file changed: the album is whole, only the plan is left to go.
        for (int i = 0; ok && someUnchanged && i < sub.argc; ++i) {
            if (states[size_t(i)] != PlanState::Changed) continue;
            NamedFile& file = sub.files[size_t(i)];
            const FailureWatch watch(sub, i);
            changeGainAndTag(sub, file, argv[size_t(i)], -plan.steps, -plan.steps, plan.wrap);
            if (!watch.clean()) ok = false;
        }
        if (ok) {
            releaseFiles(sub);
            ok = runStatus.failures == failuresBefore;
            if (ok && someUnchanged) {
                for (int i = 0; i < sub.argc; ++i) {
                    if (states[size_t(i)] == PlanState::Changed)
                        tell(std::string(argv[size_t(i)]) +
                             ": an unfinished album change was taken back; the file is as it was before it\n");
                }
            }
        }
    } catch (const QuelmorError& e) {
        std::fputs(e.what(), stderr);
        ok = false;
    } catch (const RunStopped&) {
        ok = false;
    }
    if (!sub.files.empty()) {
        abandonAacFiles(sub);
        releaseFiles(sub);
    }
    setRunSettings(saved);
    runStatus.totFiles = totFiles;
    runStatus.numFiles = numFiles;
    if (!ok) {
        passError(1, 1,
                  "\nThe album change could not be finished or taken back: the next run that names a file of the "
                  "album tries again\n");
        return false;
    }
    return endPlan(plan);
}

std::vector<std::string> settleNamedAlbumPlans(char** argv, int argc, int fileStart) {
    std::vector<std::string> leftAlone;
    std::set<uint64_t> settled, failed;
    AlbumPlanFinder finder;
    for (int i = fileStart; i < argc; ++i) {
        AlbumPlan plan;
        std::string why;
        switch (finder.find(argv[i], plan, why)) {
        case AlbumPlanFound::None:
            continue;
        case AlbumPlanFound::Untrusted:
            passError(1, 5, "\n", argv[i], " has an album plan beside it that is not to be trusted (", why.c_str(),
                      "); nothing was changed\n");
            leftAlone.push_back(argv[i]);
            continue;
        case AlbumPlanFound::Mismatch:
            passError(1, 3, "\n", argv[i],
                      " has an album plan beside it that does not match it; nothing was changed\n");
            leftAlone.push_back(argv[i]);
            continue;
        case AlbumPlanFound::Found:
            break;
        }
        if (!settled.count(plan.id) && !failed.count(plan.id))
            (settleAlbumPlan(plan) ? settled : failed).insert(plan.id);
        if (failed.count(plan.id)) leftAlone.push_back(argv[i]);
    }
    return leftAlone;
}
