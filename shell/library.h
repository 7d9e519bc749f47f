// What Vantrel knows of a library: its options, the quelmor run an action makes, and the
// figures quelmor's JSON lines give for each file. Nothing here uses the toolkit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel {

enum class Method { ReplayGain1, R128 };

// The options of the Options dialog, kept in the user's configuration folder.
struct Options {
    Method method = Method::ReplayGain1;
    double targetLufs = -18.0;  // R128 only
    bool truePeak = false;      // R128 only
    bool avoidClipping = true;  // the review's default answer
    bool id3v2 = false;
    int jobs = 0;  // 0: quelmor's own default
    std::string lastFolder;
};

// Reads and writes the options as a key file; missing or bad values keep their defaults.
Options loadOptions(const std::string& path);
bool saveOptions(const Options& options, const std::string& path, std::string& error);
// $XDG_CONFIG_HOME/vantrel/settings.ini (or ~/.config/...).
std::string optionsPath();

enum class Action { List, Analyse, ApplyTrack, ApplyAlbum, Undo, RemoveTags };

// What to do with files that would clip: lower the change (-k) or go ahead (-c).
enum class ClipChoice { Lower, GoAhead };

// The arguments of one quelmor run (without the program name). Every run has --json (and
// its progress lines on standard error; a listing has -q); a change always carries -k or -c, so quelmor never asks on
// the terminal. List walks folders (--recursive) and reads only the stored results.
std::vector<std::string> quelmorArguments(Action action, const Options& options, ClipChoice clip,
                                          const std::vector<std::string>& paths);

// One file's figures, as the last JSON line about it gave them.
struct Figures {
    std::optional<double> trackDb;  // suggested change in dB
    std::optional<int> trackSteps;
    std::optional<double> albumDb;
    std::optional<int> albumSteps;
    std::optional<double> maxSample;  // 16-bit scale
    std::string method;               // "replaygain1", "r128" or empty
};

// One JSON line of quelmor, read into what the window shows.
struct Line {
    enum Type { File, Album, Folder, Other } type = Other;
    std::string path;    // file, folder
    std::string folder;  // file, album: the folder walked, empty for files named
    std::string format;
    std::string action;
    std::string error;
    Figures figures;
    int changeLeft = 0;
    bool changed = false;  // change_left/right present
    int files = 0;         // album
};

// Parses one line; false when it is not a JSON object.
bool parseLine(const std::string& text, Line& line);

// One of quelmor's progress lines on standard error: "[3/12] 52% of 961222 bytes analyzed"
// (the file count only where the run measures several), " 60% of 961222 bytes written".
struct Progress {
    bool writing = false;
    int file = 0, files = 0;  // 0 when the line has no count
    int percent = 0;
};
bool parseProgress(const std::string& text, Progress& progress);

// Whether a change of `steps` raises the peak past full scale (quelmor's own test).
bool clipsAt(double maxSample, int steps);

// Texts of the list's columns.
std::string gainText(const std::optional<double>& db, const std::optional<int>& steps);
std::string peakText(const std::optional<double>& maxSample);
std::string methodText(const std::string& method);
std::string stateText(bool measured, int changedSteps);

}  // namespace vantrel
