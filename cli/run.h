// The driver's state for one run: settings, the per-file tables and the
// album bits, and the per-file frame of the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analysis/gain_analysis.h"
#include "base/albumplan.h"
#include "base/filelock.h"
#include "base/journal.h"
#include "cli/analysis.h"
#include "cli/options.h"
#include "cli/runtime/settings.h"
#include "mp3/apetag.h"
#include "mp3/gain.h"

struct GainData;

// One argument word of the run and what the run knows of the file it
// names; the entries below fileStart stay unused.
struct NamedFile {
    int usable = 0;           // read successfully by the analysis path
    TavrickTagInfo record;    // stored results, then this run's
    // The record as the file holds it, before this run's method was adopted:
    // a file the run cannot measure keeps it (keepStoredRecord).
    TavrickTagInfo asRead;
    bool recordKept = false;  // it did: the run's album values are not stored in it
    // The file's engine: the open MP4 file, or null for an MP3 file, whose
    // tags lie where tagPlaces says.
    GainData* aac = nullptr;
    FileTagsStruct tagPlaces;
    bool adts = false;        // an ADTS stream (AAC without a container), on the MP3 file's path
    // The run's lock on the file, held from its setup to the end of the run
    // (or, past the run's share of descriptors, during setup and its turn).
    FileLock lock;
    FileIdentity lockedAs;    // the file as its setup left it
    // -1: work on the file. Otherwise it is left out: the index of the earlier
    // name of the same file, or LEFT_ALONE.
    int sameAs = -1;
};

constexpr int LEFT_ALONE = -2;

// The smallest move of a peak (full scale 1.0) that makes file f's record
// out of date: `usual` where the record holds six decimals, half of the last
// of the two decimals of an MP4 item otherwise, so that a measurement
// repeated does not rewrite the file. (A smaller move still reaches the
// run's figures, and the item when it is written for another reason.)
inline double peakSlack(const NamedFile& f, double usual) { return f.aac ? 0.005 : usual; }

// What a file's turn came to, for the run's summary and its JSON lines.
enum class FileAction {
    None,      // not reached (left out as a second name of a file, or the run stopped)
    Analysed,  // measured in this run
    Reused,    // its stored results were complete and taken as they are
    Checked,   // its stored results were shown (-s c)
    Changed,   // its gain was changed (-r, -a, -g, -l)
    Undone,    // its stored changes were undone (-u)
    Deleted,   // its stored results were deleted (-s d)
    Skipped,   // nothing to undo, or a change declined at the clipping question
};

struct FileOutcome {
    FileAction action = FileAction::None;
    bool failed = false;
    std::string error;      // why it failed, as told
    bool mp4 = false;
    bool adts = false;      // an ADTS stream
    bool measured = false;  // its audio was decoded in this run
    bool reused = false;    // its stored results were complete and taken instead of a measurement
    bool duplicate = false; // a second name of a file of the run: left out
    bool silent = false;    // R128: below the gates throughout, so without a loudness
    // The track figures, as the -o row gives them.
    bool haveTrack = false;
    double trackDb = 0.0;   // suggested change in dB (with -d)
    int trackSteps = 0;     // suggested change in steps (with -m)
    double maxSample = 0.0; // largest sample, 16-bit scale
    int maxGain = 0;
    int minGain = 0;
    // The change made (-r, -a, -g, -l, -u), per channel.
    int changeLeft = 0;
    int changeRight = 0;
    bool inAlbum = false;   // the album figures of its group apply to it
    // -s c with --id3v2: the ReplayGain frames of an MP3 file's ID3v2 tag.
    bool haveId3v2 = false;
    std::vector<std::pair<std::string, std::string>> id3v2Frames;
};

// The album figures of a group of files, as the -o "Album" row gives them.
struct AlbumOutcome {
    bool have = false;
    double db = 0.0;
    int steps = 0;
    double maxSample = 0.0;  // 16-bit scale
    int maxGain = 0;
    int minGain = 0;
    bool failed = false;     // too few samples for an album figure
    std::string error;
};

struct DriverRun {
    DriverSettings d;
    Report& report = stdioReport();  // what the engines tell about the files
    int argc = 0;
    char** argv = nullptr;
    std::vector<NamedFile> files;  // by argument index
    std::vector<FileOutcome> outcomes;  // by argument index; kept past releaseFiles
    AlbumOutcome albumOutcome;
    bool headerRowDone = false;  // -o: the header row is printed once, before the first group's rows
    // The MP3 engine, taken up by one file after another: its window and
    // write buffer serve the whole run. It prints through the driver's report
    // and tells of fields the limits hold (warnLimitedFields).
    Mp3File mp3{report};
    int albumRecalc = 0;  // RECALC_* bits added to every file's record at its turn
    // The first file's album values, the reference of the album comparison.
    double curAlbumGain = 0.0;
    double curAlbumPeak = 0.0;
    uint8_t curAlbumMinGain = 0;
    uint8_t curAlbumMaxGain = 0;
    // The loudness of the file being measured, and the album of the files
    // measured since the analysis was last started afresh. Made when first
    // needed: a run that measures nothing does without them.
    GainAnalysis& gain() {
        if (!gain_) gain_ = std::make_unique<GainAnalysis>();
        return *gain_;
    }
    LoudnessHistogram& album() {
        if (!album_) album_ = std::make_unique<LoudnessHistogram>();
        return *album_;
    }
    std::unique_ptr<GainAnalysis> gain_;
    std::unique_ptr<LoudnessHistogram> album_;
    // With --r128: the measurement of the file measured on this thread, and
    // the finished measurements of the album's files, in file order.
    std::unique_ptr<R128Loudness> r128Track;
    std::vector<std::unique_ptr<R128Loudness>> r128Album;
    AnalysisPathState path;
    // The album change under way (-a): its plan, on disk beside every file
    // from before the first change until the group's files are let go; the
    // signals held back meanwhile; the count of failures when it began.
    std::unique_ptr<AlbumPlan> albumPlan;
    std::unique_ptr<DeferredSignals> albumSignals;
    long albumFailuresMark = 0;
};

// Setup before the per-file loop: the tables, the database header row,
// recognition and reading of every file's stored results, and the
// recalculation bits of the files and of the album.
void setupFiles(DriverRun& run);

// Every file's turn, in argument order, each on exactly one path.
void processFiles(DriverRun& run);

// Releases the tables and the tag copies, and closes the AAC files.
void releaseFiles(DriverRun& run);

// Watches one step of file i's work: an error or failure told while it
// lasts marks the file failed, with the text told as the reason.
class FailureWatch {
public:
    FailureWatch(DriverRun& run, int i);
    ~FailureWatch();
    FailureWatch(const FailureWatch&) = delete;
    FailureWatch& operator=(const FailureWatch&) = delete;
    // No error or failure was told so far.
    bool clean() const;

private:
    DriverRun& run_;
    int i_;
    long before_;
};

// File i could not be measured as the run measures: its record stays as
// the file holds it (same method, same figures) and is not written.
void keepStoredRecord(NamedFile& f);

// Thrown once the reason has been printed, when a file ends the run early:
// the driver drops every open file's changes and ends with status 1.
struct RunStopped {};


// Applies a change (wrapping modulo 256 with wrapGain) and brings the file's
// record up to date, writing it. A change whose undo values would not fit
// the stored record is refused before the file is touched; a failed change
// leaves the record alone.
void changeGainAndTag(DriverRun& run, NamedFile& file, const char* filename, int leftgainchange, int rightgainchange,
                      bool wrapGain);

// Applies a gain change to a file: through the AAC gain engine for an MP4
// file (aacH; kept until the file is closed, never wrapping), otherwise
// through changeGain on the run's MP3 engine with the run's options. 0 on success.
int changeFileGain(DriverRun& run, const NamedFile& file, const char* filename, int leftgainchange, int rightgainchange,
                   bool wrapGain);

// Applies a change the run asked for with the run's -w: with its record
// brought up to date (changeGainAndTag), or alone with -s s (changeFileGain).
void applyGainChange(DriverRun& run, NamedFile& file, const char* filename, int leftgainchange, int rightgainchange);

// Writes file i's record back when it changed, after printing lead and
// "Writing tag information for" the file (not with -s s).
void writeIfDirty(DriverRun& run, int i, const char* lead);

// Asks on the console whether a change that may clip is to be made:
// 1 = make it, 0 = leave the file (also when standard input has ended).
int queryUserForClipping(const char* argv_mainloop, int intGainChange);

// Writes the record back into the file (APE tag for MP3, items for MP4).
// False when an MP3 file's tag could not be written (the reason was reported).
bool writeRecord(const char* filename, GainData* aacH, TavrickTagInfo& tag, FileTagsStruct& fileTag);

// The two fixed changes (-g and -l) of file i.
void fixedChange(DriverRun& run, int i);
void singleChannelChange(DriverRun& run, int i);
