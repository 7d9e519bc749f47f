// Option parsing, the usage texts and the driver's own settings.
#pragma once

// Settings held by main for the whole run and handed to the per-file paths.
struct DriverSettings {
    int applyTrack = 0;               // -r
    int applyAlbum = 0;               // -a
    int autoClip = 0;                 // -k
    int ignoreClipWarning = 0;        // -c
    int tavrickMod = 0;               // -m: steps added after rounding
    double dBGainMod = 0.0;           // -d: dB added before rounding
    int directGain = 0;               // -g
    int directSingleChannelGain = 0;  // -l
    int directGainVal = 0;            // steps of -g / -l
    int databaseFormat = 0;           // -o
    int fileStart = 1;                // index of the first file name
    int jobs = 0;                     // -j / --jobs: files worked on at once; 0: one per processor the run may use
    bool recursive = false;           // --recursive: folders named are walked, one album per folder
    const char* filesFrom = nullptr;  // --files-from: more names, read from this file ("-": standard input)
    bool nulSeparated = false;        // --null: the names of --files-from end with NUL, not newline
    bool json = false;                // --json: JSON Lines on standard output
};

// The processors the process may run on (sched_getaffinity), at least 1.
int usableProcessors();

// What the command line asks for besides the per-file work.
enum class ParseOutcome {
    Run,              // go on with the files
    Version,          // -v
    FullUsage,        // -h / -?
    WrapExplanation,  // -h w...
    ShortUsage,       // a missing or bad option value
};

// Walks the argument words into runSettings and `d`, stopping at the first
// word that ends the run. Unknown options are reported on stderr.
ParseOutcome parseOptions(int argc, char** argv, DriverSettings& d);

void showVersion();
[[noreturn]] void errUsage(const char* progname);
[[noreturn]] void fullUsage(const char* progname);
[[noreturn]] void wrapExplanation();
