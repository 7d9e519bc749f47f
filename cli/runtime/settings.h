// The driver's run settings, the run's status and the printing of the
// error, diagnostic and progress texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/report.h"

// What the options ask for besides the per-file work of DriverSettings.
struct RunSettings {
    int QuietMode = 0;            // -q: no status messages on stderr
    int UsingTemp = 0;            // -t: rewrite MP3 files through a temporary copy
    int16_t saveTime = 0;         // -p: keep the file's timestamps
    int Reckless = 0;             // -f: assume Layer III
    int wrapGain = 0;             // -w: wrap gain changes modulo 256
    int undoChanges = 0;          // -u
    int checkTagOnly = 0;         // -s c
    int deleteTag = 0;            // -s d
    int skipTag = 0;              // -s s
    int forceRecalculateTag = 0;  // -s r
    int whichChannel = 0;         // -l: 0 = left, other = right
    uint8_t maxAmpOnly = 0;       // -x: peak only, no loudness analysis
    int r128 = 0;                 // --r128: EBU R128 loudness instead of ReplayGain 1
    double r128Target = -18.0;    // --target: the R128 reference level, LUFS
    int truePeak = 0;             // --true-peak: true peaks instead of sample peaks
    int id3v2 = 0;                // --id3v2: the results also as ID3v2 TXXX frames in MP3 files
    int id3v2Version = 0;         // --id3v2=3 / =4: the tag is written in that version; 0 keeps it
};

// The run's settings, read-only: set once, from the options (setRunSettings).
extern const RunSettings& runSettings;
void setRunSettings(const RunSettings& settings);

// What the run has come to so far.
struct RunStatus {
    int gSuccess = 1;  // cleared by DoError and noteFileFailure, becomes the exit status
    // Counters read by the progress reporters.
    int totFiles = 0;  // number of file names
    int numFiles = 0;  // files analysed so far with a usable result
    // Every error and failure told so far, and the text of the last error
    // (or failure reason) told, so that a run can tell which file failed and why.
    long failures = 0;
    std::string lastError;
};
extern RunStatus runStatus;

// Puts every setting and the status back to their start values (tests call
// this between cases).
void resetRunSettings();

// Where the error texts go: standard output, or standard error in a run
// whose standard output carries JSON lines.
std::FILE* errorOutput();
void setErrorOutput(std::FILE* to);

// The text report (results, actions, the -o rows): on standard output, or
// not written at all in a run whose standard output carries JSON lines.
void setTextReport(bool on);
// printf and fputs onto the text report.
[[gnu::format(printf, 1, 2)]] void textf(const char* format, ...);
void textPuts(const char* text);

// The one error route: clears gSuccess and prints the text verbatim on
// errorOutput() (standard output).
// The number is accepted and not shown (1: file access, 32: unusable stream).
void DoError(const char* localerrstr, uint32_t localerrnum);

// A file that could not be opened, held no audio or could not be measured,
// where the message (if any) was printed by the caller: clears gSuccess and
// prints nothing.
void noteFileFailure();
// The same, keeping `why` (the text the caller printed) as the reason.
void noteFileFailure(const std::string& why);

// Joins numStrings message pieces and reports them through DoError.
void passError(uint32_t lerrnum, int numStrings, ...);

// The program's Report: errors through DoError on stdout, diagnostics
// verbatim on stderr, failures through noteFileFailure.
class StdioReport : public Report {
public:
    void error(const std::string& text) override;
    void diagnostic(const std::string& text) override;
    void failed() override;
    void flush() override;
};

// Progress lines on stderr; both return 1.
int reportPercentAnalyzed(uint32_t percent, uint32_t bytes);
int reportPercentWritten(uint32_t percent, uint32_t bytes);

// The one StdioReport the driver hands to the library layers.
Report& stdioReport();
