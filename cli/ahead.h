// Measuring files ahead of their turn on worker threads (-j). Each file is
// measured in objects of its own (decoder, loudness analysis, histogram);
// what the measurement would have printed is held, in the order told, until
// the driver's thread reaches the file and prints it there. Everything else
// of a turn (the report, the questions, every change and record) stays on
// the driver's thread, in file order, as in a run on one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/gain_analysis.h"
#include "base/filelock.h"
#include "base/report.h"
#include "cli/analysis.h"

struct DriverRun;
struct GainData;

// What a measurement told, kept in order for the driver's thread.
class HeldReport : public Report {
public:
    void error(const std::string& text) override { events_.push_back({Kind::Error, text}); }
    void diagnostic(const std::string& text) override { events_.push_back({Kind::Diagnostic, text}); }
    void failed() override { events_.push_back({Kind::Failed, {}}); }
    void flush() override { events_.push_back({Kind::Flush, {}}); }
    // A progress line of the measurement (reportPercentAnalyzed's arguments).
    void progress(uint32_t percent, uint32_t bytes) { events_.push_back({Kind::Progress, {}, percent, bytes}); }
    // The point where a run on one thread counts the file as measured.
    void counted() { events_.push_back({Kind::Counted, {}}); }

    // Tells `out` everything in order, prints the progress lines and calls
    // onCounted at the counting point.
    void replay(Report& out, const std::function<void()>& onCounted) const;

private:
    enum class Kind { Error, Diagnostic, Failed, Flush, Progress, Counted };
    struct Event {
        Kind kind;
        std::string text;
        uint32_t percent = 0;
        uint32_t bytes = 0;
    };
    std::vector<Event> events_;
};

enum class AheadOutcome {
    CantOpen,         // an MP3 file that could not be opened for reading
    NothingMeasured,  // an MP3 file without frames to measure
    RateRefused,      // an MP4 file whose rate cannot be analysed, with loudness asked for
    Failed,           // an MP4 file whose walk failed: the run stops at its turn
    Measured,
};

// One file's measurement: what it starts from, set when it is queued, and
// what it gave, read by the driver's thread once it is done.
struct AheadJob {
    int index = 0;
    const char* name = nullptr;
    int recalc = 0;                 // RECALC_* bits of the file's turn
    GainData* aac = nullptr;        // the MP4 file's engine, null for MP3
    Report* home = nullptr;         // the report the MP4 engine goes back to
    int32_t tagsStart = -1;         // where the MP3 file's trailing tags begin
    bool adts = false;              // the MP3 path's file is an ADTS stream
    bool progress = false;          // the measurement's progress lines are kept for the turn
    bool beside = false;            // the loudness is analysed on a second thread

    AheadOutcome outcome = AheadOutcome::NothingMeasured;
    FileMeasure m;
    uint32_t rate = 0;              // the MP4 file's rate
    bool analysed = false;          // title and track hold the loudness
    Float_t title = 0.0;
    LoudnessHistogram track;
    std::unique_ptr<R128Loudness> r128;  // with --r128: the file's finished measurement
    HeldReport told;
    std::exception_ptr thrown;
    // The file named as the measurement began, and whether it stayed so to its end.
    FileIdentity measured;
    bool settled = false;
    bool done = false;
};

// Whether the job still tells what measuring the file now would give: the
// file named is the one measured and has not changed since (else the turn
// measures it itself, as a run on one thread does).
bool stillMeasured(const AheadJob& job);

// The files of a run's analysis path measured by `workers` threads. Every
// file of the run may be measured ahead of the driver's thread, the largest
// files first, so that no long file is left to the end while the others
// are done; what the finished measurements hold until their turn is bounded
// by memory: past that bound the workers take the files in file order. On
// a terminal (and without -q) the files' own progress lines give way to one
// line for the run, shown while the driver's thread waits for a file: the
// files measured out of all, and the files being measured.
class MeasureAhead {
public:
    MeasureAhead(DriverRun& run, int workers);
    ~MeasureAhead();
    MeasureAhead(const MeasureAhead&) = delete;
    MeasureAhead& operator=(const MeasureAhead&) = delete;

    // File i's finished measurement, or null when it has none. Files are
    // taken in increasing order; the measurements of files passed over are
    // dropped.
    std::unique_ptr<AheadJob> take(int i);

private:
    // What a file's measurement starts from, read on the driver's thread
    // when the run begins.
    struct Seed {
        int index = 0;
        int recalc = 0;
        GainData* aac = nullptr;
        int32_t tagsStart = -1;
        bool adts = false;
        Float_t maxsample = 0.0;
        uint64_t size = 0;
        bool started = false;  // a worker took it (or the driver's thread passed it over)
        std::unique_ptr<AheadJob> job;
    };
    Seed* nextSeed();  // the file a free worker starts now, or null to wait
    std::unique_ptr<AheadJob> newJob(const Seed& seed) const;
    void work();
    std::string runLine() const;
    void showRunLine(const std::string& line);
    void clearRunLine();

    DriverRun& run_;
    std::vector<Seed> seeds_;     // the files to measure, in file order
    std::vector<size_t> bySize_;  // entries of seeds_, the largest file first
    size_t front_ = 0;            // the first entry of seeds_ not yet taken
    size_t nextLarge_ = 0;        // entries of bySize_ before it are started
    size_t nextInOrder_ = 0;      // entries of seeds_ before it are started
    size_t unstarted_ = 0;        // entries of seeds_ not started
    size_t held_ = 0;             // started and not taken
    size_t maxHeld_ = 1;          // the most of those memory allows
    bool awaited_ = false;        // the driver's thread waits for the entry front_, not started
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable jobDone_;
    bool stopping_ = false;
    bool runLine_ = false;            // the run's progress line instead of the files'
    bool lineShown_ = false;
    size_t finished_ = 0;             // measurements done
    const int jobs_;                  // the threads the run may keep busy
    size_t busy_ = 0;                 // the threads measuring now, workers and second threads
    std::vector<const char*> running_;  // the files being measured
    std::vector<std::thread> threads_;
};

// The threads a run measures on: `jobs`, held to the files there are to
// measure and to what the descriptor limit allows.
int measureThreads(int jobs, size_t files);
