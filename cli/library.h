// Runs over more than the names given: the names of a list (--files-from),
// folders walked (--recursive, one album per folder), and what the run
// tells at its end: the summary on standard error and the JSON lines.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct DriverRun;

// What a file found in a folder holds, by its first bytes.
enum class Content { Audio, NotAudio, Unreadable };

// An MP4 file as setup recognises one ("ftyp" first), or an MP3 stream
// (after any ID3v2 tag, two Layer III headers that follow one another in the
// first 64 KiB); anything else, an empty file included, is not audio. A file
// that cannot be opened or read is Unreadable.
Content sniffContent(const std::string& path);

// The names of a --files-from list: one per line, or ended by NUL bytes
// with `nul`; empty names are dropped. False (errno set) when the list
// cannot be read; the names read so far are kept.
bool readNameList(std::FILE* from, bool nul, std::vector<std::string>& names);

// `path` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// and whether it was valid.
std::string validUtf8(const std::string& path, bool& wasValid);

// The counts of the summary.
struct RunTally {
    long files = 0;     // files worked on (a second name of a file is not counted)
    long analysed = 0;  // measured in this run
    long reused = 0;    // stored results complete and reused
    long changed = 0;   // gain changed or undone
    long checked = 0;   // stored results shown (-s c)
    long deleted = 0;   // stored results deleted (-s d)
    long notAudio = 0;  // found in a folder and passed over
    long failed = 0;    // files that failed
    long unread = 0;    // folders and lists that could not be read
    long fewSamples = 0;  // albums with too few samples for an album figure
    // Failed files, folders and lists that could not be read, albums with too few samples.
    std::vector<std::string> failedNames;
};

// A run over groups of files, each group one album: the files named (on the
// command line or in a list) together, then with --recursive the files
// directly inside each folder walked.
class LibraryRun {
public:
    // `json`: where the JSON lines go (null: none).
    LibraryRun(DriverRun& run, std::FILE* json);

    // Works on the names [fileStart, argc) of an argument vector whose other
    // entries are unused, as one album; `folder` is the folder they were
    // found in, or null. False when the group ended the run early (the reason
    // was printed); its MP4 files were then left untouched.
    bool runGroup(char** argv, int argc, int fileStart, const std::string* folder);

    // A run with --recursive or --files-from: `names` as named, folders
    // walked when `recursive`. A group that ends early ends only itself.
    void runLibrary(const std::vector<std::string>& names, bool recursive);

    // The summary on standard error.
    void printSummary() const;
    const RunTally& tally() const { return tally_; }
    // Names something that failed outside the groups (a list that could not be read).
    void noteFailed(const std::string& name) {
        ++tally_.unread;
        tally_.failedNames.push_back(name);
    }

private:
    void walkFolder(const std::string& path);
    void runNames(const std::vector<std::string>& names, const std::string* folder);
    // Remembers the file a name leads to; false (and, with `tell`, says so)
    // when an earlier name of the run took it.
    bool takeOnce(const std::string& name, bool tell);
    void tallyGroup();
    void jsonGroup(const std::string* folder);
    void jsonFolderFailure(const std::string& path, const std::string& why);
    void jsonLine(const std::string& line);

    DriverRun& run_;
    std::FILE* json_;
    RunTally tally_;
    std::map<std::pair<unsigned long long, unsigned long long>, std::string> taken_;  // (dev, ino) -> first name
    std::map<std::pair<unsigned long long, unsigned long long>, bool> folders_;        // folders walked
};
