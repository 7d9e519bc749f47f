#include "cli/ahead.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "aac/aacfile.h"
#include "base/fileutil.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"
#include "mp3/measure.h"

namespace {

// The measurement a worker thread is on, for the progress printers, which
// are plain functions.
thread_local HeldReport* progressTo = nullptr;

// Runs on whichever thread calls it, so it finds that thread's own job through the thread-local
// pointer. Without one the call is dropped; the result is 1 either way.
int holdProgress(uint32_t percent, uint32_t bytes) {
    if (progressTo) progressTo->progress(percent, bytes);
    return 1;
}

// A worker's MP3 engine serves one file after another; its messages go to
// the file at hand.
class ForwardReport : public Report {
public:
    void error(const std::string& text) override { to->error(text); }
    void diagnostic(const std::string& text) override { to->diagnostic(text); }
    void failed() override { to->failed(); }
    void flush() override { to->flush(); }
    // Not owned. work() points it at the job's record before measuring, because the engine keeps
    // its reference to this object from one file to the next.
    Report* to = nullptr;
};

// One file's loudness, fed by the MP3 walk. A file measured alone starts
// from an analysis just set to its rate, which is the state a run on one
// thread is in at that point too: the previous track was finished (or none
// was fed) and the filters start from silence.
class OwnLoudness : public Mp3Loudness {
public:
    explicit OwnLoudness(GainAnalysis& gain) : gain_(gain) {}
    // Rounded, not truncated: a rate such as 44.1 kHz has no exact binary form, and a product just
    // under 44100 would otherwise become 44099.
    void rate(double kHz) override { gain_.setSampleFrequency(std::lround(kHz * 1000.0)); }
    void samples(const Float_t* left, const Float_t* right, size_t count, int channels) override {
        AnalyzeSamples(gain_, left, right, count, channels);
    }

private:
    GainAnalysis& gain_;
};

// A job may ask for the peak or the gain range alone; then no loudness is computed, though
// decoding may still be needed.
bool wantsLoudness(const AheadJob& job) { return !runSettings.maxAmpOnly && (job.recalc & RECALC_TRACK_GAIN); }

void measureMp3(AheadJob& job, Mp3File& file) {
    const RunSettings& rs = runSettings;
    const int32_t size = getSizeOfFile(job.name);
    std::FILE* f = openRegularFile(job.name, "rb");
    if (!f) {
        job.outcome = AheadOutcome::CantOpen;
        return;
    }
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    file.open(job.name, job.tagsStart);
    if (job.adts) {
        const auto gain = std::make_unique<GainAnalysis>();
        const auto setRate = [&](uint32_t hz) { return gain->setSampleFrequency(long(hz)); };
        const auto counted = [&] { job.told.counted(); };
        if (!measureAdtsFile(f, job.name, file.audioEnd(), job.recalc, job.told, *gain, setRate, counted,
                             job.progress ? holdProgress : nullptr, job.m, job.r128, job.beside)) {
            job.outcome = AheadOutcome::NothingMeasured;
            return;
        }
        if (wantsLoudness(job) && !job.r128) {
            job.title = gain->finishTrack(job.track);
            job.analysed = true;
        }
        job.outcome = AheadOutcome::Measured;
        return;
    }
    const auto measure = std::make_unique<Mp3Measure>();
    job.m.maxgain = 0;
    job.m.mingain = 255;
    if (!measure->start(file, f, rs.Reckless)) {
        job.outcome = AheadOutcome::NothingMeasured;
        return;
    }
    job.told.counted();
    const auto gain = std::make_unique<GainAnalysis>();
    Mp3MeasureRequest what;
    what.decode = job.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
    what.analyse = wantsLoudness(job);
    what.scanRange = job.recalc & RECALC_MIN_MAX;
    what.progress = job.progress ? holdProgress : nullptr;
    what.fileSize = size;
    job.r128 = newR128Measure(what.analyse, what.decode);
    // The synthesis and the analysis on a second thread, the decoding up to
    // the subband samples on this one.
    what.beside = job.beside && !job.r128;
    OwnLoudness loudness(*gain);
    what.loudness = rs.maxAmpOnly ? nullptr : &loudness;
    if (job.r128) {
        R128Feed feed(*job.r128);
        what.analyse = true;
        what.lastFrame = true;
        what.loudness = &feed;
        measure->walk(file, what, Mp3Levels{&job.m.maxsample, &job.m.maxgain, &job.m.mingain});
        job.r128->finish();
        job.m.maxsample = runPeak(job.r128.get(), job.m.maxsample);
        job.outcome = AheadOutcome::Measured;
        return;
    }
    measure->walk(file, what, Mp3Levels{&job.m.maxsample, &job.m.maxgain, &job.m.mingain});
    if (what.analyse) {
        job.title = gain->finishTrack(job.track);
        job.analysed = true;
    }
    job.outcome = AheadOutcome::Measured;
}

void measureMp4(AheadJob& job) {
    const bool loudness = wantsLoudness(job);
    job.rate = aac_get_sample_rate(job.aac);
    job.r128 = newR128Measure(loudness, job.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK));
    if (job.r128) {
        // start() stands first so that it runs for a peak-only job too. A refused rate ends the
        // job only when loudness was wanted, and then before anything is counted.
        if (!job.r128->start(aac_get_channels(job.aac), job.rate, ChannelOrder::CentreFirst) && loudness) {
            job.outcome = AheadOutcome::RateRefused;
            return;
        }
        job.told.counted();
        aac_set_report(job.aac, job.told);
        // The handle belongs to the run, so its messages go back to the run's report on success,
        // failure or exception. This happens before work() marks the job done, so the taker never
        // finds it still pointing at the job's record.
        struct GoHome {
            AheadJob& job;
            ~GoHome() { aac_set_report(job.aac, *job.home); }
        } goHome{job};
        const ProgressCallback progress = job.progress ? holdProgress : nullptr;
        if (aac_compute_r128(job.aac, *job.r128, &job.m.maxsample, &job.m.mingain, &job.m.maxgain, progress) != 0) {
            job.outcome = AheadOutcome::Failed;
            return;
        }
        job.r128->finish();
        job.m.maxsample = runPeak(job.r128.get(), job.m.maxsample);
        job.outcome = AheadOutcome::Measured;
        return;
    }
    const auto gain = std::make_unique<GainAnalysis>();
    if (!gain->setSampleFrequency(static_cast<long>(job.rate)) && loudness) {
        job.outcome = AheadOutcome::RateRefused;
        return;
    }
    job.told.counted();
    aac_set_report(job.aac, job.told);
    struct GoHome {
        AheadJob& job;
        ~GoHome() { aac_set_report(job.aac, *job.home); }
    } goHome{job};
    const ProgressCallback progress = job.progress ? holdProgress : nullptr;
    // Only the loudness computation can use a second thread; a peak-only job ignores the share
    // reserved for it, which work() gives back all the same.
    const int r = loudness ? aac_compute_gain(job.aac, *gain, &job.m.maxsample, &job.m.mingain, &job.m.maxgain, progress,
                                              job.beside)
                           : aac_compute_peak(job.aac, &job.m.maxsample, &job.m.mingain, &job.m.maxgain, progress);
    if (r != 0) {
        job.outcome = AheadOutcome::Failed;
        return;
    }
    if (loudness) {
        job.title = gain->finishTrack(job.track);
        job.analysed = true;
    }
    job.outcome = AheadOutcome::Measured;
}

// The signals that end a run reach the driver's thread alone, which holds
// them back while it changes a file (DeferredSignals): a worker that took
// one would end the process in the middle of that change.
class EndingSignalsBlocked {
public:
    // New threads inherit the mask of the thread that creates them, so blocking here before they
    // start leaves no moment in which a worker could take one of these signals.
    EndingSignalsBlocked() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
        pthread_sigmask(SIG_BLOCK, &ending, &saved_);
    }
    // Restores the whole former mask instead of unblocking the four, so a signal the caller had
    // already blocked stays blocked.
    ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

}  // namespace

// Events come out in the order they were recorded. Progress goes to the progress printer and not
// to out; counting is left to the callback, which may be empty.
void HeldReport::replay(Report& out, const std::function<void()>& onCounted) const {
    for (const Event& e : events_) {
        switch (e.kind) {
        case Kind::Error:
            out.error(e.text);
            break;
        case Kind::Diagnostic:
            out.diagnostic(e.text);
            break;
        case Kind::Failed:
            out.failed();
            break;
        case Kind::Flush:
            out.flush();
            break;
        case Kind::Progress:
            reportPercentAnalyzed(e.percent, e.bytes);
            break;
        case Kind::Counted:
            if (onCounted) onCounted();
            break;
        }
    }
}

// True only if the file kept its identity during the measurement and still has it now. A name that
// can no longer be examined counts as changed.
bool stillMeasured(const AheadJob& job) {
    FileIdentity now;
    return job.settled && identityOfName(job.name, now) && now.unchanged(job.measured);
}

// One less than the usual 80 columns, so that the padded line does not wrap and the carriage
// return leads back to its start.
constexpr size_t kRunLineWidth = 79;

std::string MeasureAhead::runLine() const {
    char head[48];
    std::snprintf(head, sizeof head, "[%zu/%zu measured]", finished_, seeds_.size());
    std::string line = head;
    for (const char* name : running_) {
        line += ' ';
        line += name;
    }
    if (line.size() > kRunLineWidth) line.resize(kRunLineWidth);
    return line;
}

void MeasureAhead::showRunLine(const std::string& line) {
    // Padding to the full width wipes the rest of a longer line shown before.
    std::fprintf(stderr, "%-*s\r", int(kRunLineWidth), line.c_str());
    std::fflush(stderr);
    lineShown_ = true;
}

void MeasureAhead::clearRunLine() {
    std::fprintf(stderr, "%*s\r", int(kRunLineWidth), "");
    std::fflush(stderr);
    lineShown_ = false;
}

// The smallest of three limits, each at least 1. With 16 jobs, 40 files and a descriptor limit of
// 64, the last gives 64 / 8 = 8 workers.
int measureThreads(int jobs, size_t files) {
    // A worker holds at most two descriptors at once; the run's locks take
    // half of what the process may open.
    rlimit r{};
    size_t byDescriptors = 8;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0)
        byDescriptors = r.rlim_cur == RLIM_INFINITY ? 4096 : std::max<size_t>(1, size_t(r.rlim_cur / 8));
    const size_t n = std::min({size_t(std::max(jobs, 1)), std::max<size_t>(files, 1), byDescriptors});
    return static_cast<int>(n);
}

namespace {

// What the finished measurements waiting for their turn may take: each
// holds about one loudness histogram (and with --r128 the file's gating
// blocks, some kilobytes per minute).
constexpr size_t kHeldBytes = size_t(32) << 20;

uint64_t sizeOf(const char* name) {
    struct stat st;
    return stat(name, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

MeasureAhead::MeasureAhead(DriverRun& run, int workers) : run_(run), jobs_(workers) {
    for (int i = run.d.fileStart; i < run.argc; ++i) {
        const NamedFile& f = run.files[i];
        if (f.sameAs != -1 || (f.record.recalc | run.albumRecalc) == 0) continue;
        Seed seed;
        seed.index = i;
        seed.recalc = f.record.recalc | run.albumRecalc;
        seed.aac = f.aac;
        seed.adts = f.adts;
        seed.tagsStart = f.tagPlaces.tagOffset;
        const bool fresh = seed.recalc & (RECALC_TRACK_GAIN | RECALC_PEAK);
        seed.maxsample = fresh ? 0.0 : f.record.trackPeak * 32768.0;
        seed.size = sizeOf(run.argv[i]);
        seeds_.push_back(std::move(seed));
    }
    if (seeds_.empty()) return;
    // The album is the sum of every measured track, here and in a turn that
    // measures its file itself: the loudness analysis of the run is never
    // started afresh (which would empty the album) but set to each file's rate.
    run.path.first = 0;
    bySize_.resize(seeds_.size());
    for (size_t k = 0; k < seeds_.size(); ++k) bySize_[k] = k;
    std::stable_sort(bySize_.begin(), bySize_.end(),
                     [this](size_t a, size_t b) { return seeds_[a].size > seeds_[b].size; });
    unstarted_ = seeds_.size();
    const int threads = measureThreads(workers, seeds_.size());
    maxHeld_ = std::max(size_t(2 * threads), kHeldBytes / sizeof(AheadJob));
    runLine_ = !runSettings.QuietMode && isatty(STDERR_FILENO);
    const EndingSignalsBlocked blocked;  // the workers start with them blocked
    threads_.reserve(size_t(threads));
    try {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for serve as well; with none, every turn
        // measures its own file.
        if (threads_.empty()) seeds_.clear();
    }
}

MeasureAhead::~MeasureAhead() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& t : threads_) t.join();
}

MeasureAhead::Seed* MeasureAhead::nextSeed() {
    if (unstarted_ == 0) return nullptr;
    while (seeds_[nextInOrder_].started) ++nextInOrder_;
    // The file the driver's thread waits for goes first.
    if (awaited_ && nextInOrder_ == front_) {
        Seed* pick = &seeds_[front_];
        pick->started = true;
        --unstarted_;
        ++held_;
        return pick;
    }
    // With room to hold more, the largest file left; near the bound the
    // files in their order, which the driver's thread takes and frees; the
    // file it waits for is started whatever the others hold.
    Seed* pick = nullptr;
    if (held_ + 1 < maxHeld_) {
        while (seeds_[bySize_[nextLarge_]].started) ++nextLarge_;
        pick = &seeds_[bySize_[nextLarge_]];
    } else if (held_ < maxHeld_ || nextInOrder_ == front_) {
        pick = &seeds_[nextInOrder_];
    }
    if (pick) {
        pick->started = true;
        --unstarted_;
        ++held_;
    }
    return pick;
}

std::unique_ptr<AheadJob> MeasureAhead::newJob(const Seed& seed) const {
    auto job = std::make_unique<AheadJob>();
    job->index = seed.index;
    job->name = run_.argv[seed.index];
    job->recalc = seed.recalc;
    job->aac = seed.aac;
    job->adts = seed.adts;
    job->home = &run_.report;
    job->tagsStart = seed.tagsStart;
    job->progress = !runSettings.QuietMode && !runLine_;
    job->m.maxsample = seed.maxsample;
    return job;
}

std::unique_ptr<AheadJob> MeasureAhead::take(int i) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (front_ < seeds_.size() && seeds_[front_].index <= i) {
        Seed& seed = seeds_[front_];
        if (!seed.started && seed.index < i) {
            // Passed over (its turn ended the run's work on it early): never measured.
            seed.started = true;
            --unstarted_;
            ++front_;
            workReady_.notify_all();
            continue;
        }
        if (!seed.started) {
            // Not started yet: the next free worker takes it.
            awaited_ = true;
            workReady_.notify_one();
        }
        const auto isDone = [&seed] { return seed.job && seed.job->done; };
        while (runLine_ && !isDone()) {
            const std::string line = runLine();
            lock.unlock();
            showRunLine(line);
            lock.lock();
            jobDone_.wait_for(lock, std::chrono::milliseconds(250), isDone);
        }
        jobDone_.wait(lock, isDone);
        awaited_ = false;
        if (lineShown_) {
            lock.unlock();
            clearRunLine();
            lock.lock();
        }
        std::unique_ptr<AheadJob> job = std::move(seed.job);
        ++front_;
        --held_;
        workReady_.notify_all();
        if (job->index == i) return job;
    }
    return nullptr;
}

void MeasureAhead::work() {
    ForwardReport forward;
    Mp3File file(forward);
    for (;;) {
        Seed* seed = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            workReady_.wait(lock, [&] { return stopping_ || (seed = nextSeed()) != nullptr; });
            if (stopping_) return;
        }
        // The job is made here, its seed left alone by every other thread
        // until it is done.
        std::unique_ptr<AheadJob> made = newJob(*seed);
        AheadJob* job = made.get();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            seed->job = std::move(made);
            running_.push_back(job->name);
            // A thread of the run's share that no file is waiting for
            // analyses beside this file's decoding.
            ++busy_;
            job->beside = busy_ + unstarted_ < size_t(jobs_);
            if (job->beside) ++busy_;
        }
        forward.to = &job->told;
        progressTo = &job->told;
        const bool known = identityOfName(job->name, job->measured);
        try {
            if (job->aac)
                measureMp4(*job);
            else
                measureMp3(*job, file);
        } catch (...) {
            job->thrown = std::current_exception();
        }
        progressTo = nullptr;
        FileIdentity after;
        job->settled = known && identityOfName(job->name, after) && after.unchanged(job->measured);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            job->done = true;
            ++finished_;
            busy_ -= job->beside ? 2 : 1;
            running_.erase(std::find(running_.begin(), running_.end(), job->name));
        }
        jobDone_.notify_all();
    }
}
