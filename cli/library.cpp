/*
 * Runs the program over groups of files and reports on them. The files named directly form one
 * group and the audio files lying in a folder another; a group passes through setup, its files'
 * turns, the album steps and release, and is then tallied and written out as JSON lines. One
 * DriverRun serves the groups one after another, so its analysis state is reset before each of
 * them. The tally and the records of files and folders already taken last across groups: they keep
 * a file reached by two paths from being worked on twice, and feed the summary printed from them.
 */
#include "cli/library.h"

#include "aac/syntax/adts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "aac/aacfile.h"
#include "base/report.h"
#include "cli/paths.h"
#include "cli/run.h"
#include "cli/runtime/settings.h"
#include "mp3/sniff.h"

namespace {

using nlohmann::json;

// Reads up to n bytes at offset `at`; -1 on a read error.
ssize_t readAt(int fd, unsigned char* to, size_t n, off_t at) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, to + got, n - got, at + off_t(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the count returned is then short of n, so a caller may look only at that
        // many bytes of its buffer.
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// The analysis engine and album of a new group start afresh, as at the start of a run.
void freshAnalysis(DriverRun& run) {
    // Anything left here from the group before would flow into this one's album figures.
    run.gain_.reset();
    run.album_.reset();
    run.path.closeInput();
    run.path.first = 1;
    run.path.lastfreq = -1.0;
    run.albumRecalc = 0;
}

// A failure outranks the action: a file whose change was begun and then failed is reported as
// failed, not as changed.
const char* actionName(const FileOutcome& o) {
    if (o.failed) return "failed";
    switch (o.action) {
    case FileAction::Analysed:
        return "analysed";
    case FileAction::Reused:
        return "reused";
    case FileAction::Changed:
        return "changed";
    case FileAction::Undone:
        return "undone";
    case FileAction::Deleted:
        return "deleted";
    case FileAction::Checked:
        return "checked";
    case FileAction::Skipped:
    case FileAction::None:
        break;
    }
    return "skipped";
}

// A path as JSON: valid UTF-8 as it is; otherwise with U+FFFD for each bad
// byte, and the exact bytes in hex beside it under key + "_bytes".
void putPath(json& j, const std::string& key, const std::string& path) {
    bool valid = true;
    j[key] = validUtf8(path, valid);
    if (valid) return;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: a plain char above 127 could be negative and index before the
    // table. A path of the bytes 63 61 66 E9 is given as "caf" and one U+FFFD, with "636166e9"
    // beside it.
    for (const unsigned char c : path) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    j[key + "_bytes"] = hex;
}

// Tally and JSON share this test, so they cover the same files. A duplicate is left out because
// its earlier name stands for it; a file that the group stopped short of has neither failed nor an
// action.
bool reached(const FileOutcome& o) { return !o.duplicate && (o.failed || o.action != FileAction::None); }

}  // namespace

// The JSON library does the checking: its strict dump() throws a type_error on bad UTF-8. The
// second dump puts U+FFFD in place of what is bad, and parsing that text again takes off the
// quotes and escapes it added.
std::string validUtf8(const std::string& path, bool& wasValid) {
    wasValid = true;
    try {
        (void)json(path).dump();
        return path;
    } catch (const json::type_error&) {
        wasValid = false;
    }
    const std::string quoted = json(path).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(quoted).get<std::string>();
}

// Unreadable is kept apart from NotAudio so that a folder walk still gives such a file its turn,
// where the failure is reported. O_NONBLOCK keeps the open from hanging on a FIFO that nobody
// writes to; whatever is not a regular file is then turned away before it is read.
Content sniffContent(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Content::Unreadable;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return Content::Unreadable;
    if (!S_ISREG(st.st_mode)) return Content::NotAudio;
    std::vector<unsigned char> head(LAYER3_SNIFF_BYTES);
    ssize_t got = readAt(fd, head.data(), head.size(), 0);
    if (got < 0) return Content::Unreadable;
    if (aac_is_mp4_head(head.data(), size_t(got))) return Content::Audio;
    const uint64_t tag = id3v2Length(head.data(), size_t(got));
    if (tag > 0) {
        // A tag that reaches the end of the file leaves no audio behind it: a length of 4096 in a
        // file of 4096 bytes is NotAudio. The test also keeps the offset read next inside the
        // file.
        if (tag >= uint64_t(st.st_size)) return Content::NotAudio;
        // The buffer is filled again from just past the tag, so the frame tests below see the
        // start of the audio and not the tag's contents.
        got = readAt(fd, head.data(), head.size(), off_t(tag));
        if (got < 0) return Content::Unreadable;
    }
    return holdsLayer3Frames(head.data(), size_t(got)) || holdsAdtsFrames(head.data(), size_t(got)) ? Content::Audio
                                                                                                : Content::NotAudio;
}

// Adds to names without clearing it. On false, the names read before the error are in the list all
// the same.
bool readNameList(std::FILE* from, bool nul, std::vector<std::string>& names) {
    const int end = nul ? '\0' : '\n';
    std::string name;
    for (int c; (c = std::getc(from)) != EOF;) {
        if (c != end) {
            name += char(c);
            continue;
        }
        // Empty names are dropped, so "a", a blank line and "b" give two names. A last name
        // without its end mark is taken after the loop.
        if (!name.empty()) names.push_back(name);
        name.clear();
    }
    if (!name.empty()) names.push_back(name);
    return !std::ferror(from);
}

// A null json turns the JSON output off; the methods that write it return at once then.
LibraryRun::LibraryRun(DriverRun& run, std::FILE* json) : run_(run), json_(json) {}

// Works on argv[fileStart] up to argv[argc - 1] and returns false when the group was stopped by an
// exception. A failure of a single file does not make it false; that is told by the file's
// outcome.
bool LibraryRun::runGroup(char** argv, int argc, int fileStart, const std::string* folder) {
    DriverRun& run = run_;
    // An album change cut short is finished or taken back before any file
    // of the group is set up; a file whose plan is not to be obeyed is left alone.
    const std::vector<std::string> leftAlone = settleNamedAlbumPlans(argv, argc, fileStart);
    // Has to live until the end of this method: run.argv may point into it, and the tally and the
    // JSON below still read the names from there.
    std::vector<char*> kept;
    if (!leftAlone.empty()) {
        kept.assign(argv, argv + fileStart);
        for (int i = fileStart; i < argc; ++i) {
            if (std::find(leftAlone.begin(), leftAlone.end(), argv[i]) == leftAlone.end()) kept.push_back(argv[i]);
        }
        // These names are no longer in argv, so tallyGroup will not meet them; they are counted
        // here, both as files and as failed.
        tally_.failedNames.insert(tally_.failedNames.end(), leftAlone.begin(), leftAlone.end());
        tally_.files += long(leftAlone.size());
        tally_.failed += long(leftAlone.size());
        argv = kept.data();
        argc = int(kept.size());
    }
    run.argv = argv;
    run.argc = argc;
    run.d.fileStart = fileStart;
    // Set before setupFiles, which compares stored album values only when there is more than one
    // file. With argc 5 and fileStart 1 it is 4.
    runStatus.totFiles = argc - fileStart;
    runStatus.numFiles = 0;
    freshAnalysis(run);
    bool done = true;
    try {
        setupFiles(run);
        processFiles(run);
        albumSteps(run);
        // Closing the MP4 files is what rewrites them, so the album plan is finished only after
        // this step.
        releaseFiles(run);
        finishAlbumPlan(run, true);
    } catch (const QuelmorError& e) {
        std::fputs(e.what(), stderr);
        done = false;
    } catch (const RunStopped&) {
        done = false;
    }
    if (!done) {
        // No change of an MP4 file of the group is finished, nothing is left behind.
        abandonAacFiles(run);
        // releaseFiles would close the MP4 files and so rewrite them, hence the separate steps
        // here. Clearing the files drops their locks; the outcomes stay, so the tally and the JSON
        // still cover the files that had their turn.
        for (NamedFile& f : run.files) releaseFileTags(f.tagPlaces);
        run.files.clear();
        finishAlbumPlan(run, false);
        std::fflush(stdout);
        std::fflush(stderr);
    }
    tallyGroup();
    // An album that failed is counted apart from the files, whose own results may be good.
    if (run.albumOutcome.failed) {
        ++tally_.fewSamples;
        tally_.failedNames.push_back(folder ? "the album of " + *folder : "the album");
    }
    jsonGroup(folder);
    return done;
}

void LibraryRun::tallyGroup() {
    for (int i = run_.d.fileStart; i < run_.argc && size_t(i) < run_.outcomes.size(); ++i) {
        const FileOutcome& o = run_.outcomes[size_t(i)];
        if (!reached(o)) continue;
        ++tally_.files;
        if (o.failed) {
            ++tally_.failed;
            tally_.failedNames.push_back(run_.argv[i]);
            continue;
        }
        // These counts overlap: a file measured and then changed adds one to files, one to
        // analysed and one to changed. A failed file counts only as a file and as failed, whatever
        // else was done to it.
        if (o.measured) ++tally_.analysed;
        if (o.reused) ++tally_.reused;
        if (o.action == FileAction::Changed || o.action == FileAction::Undone) ++tally_.changed;
        if (o.action == FileAction::Checked) ++tally_.checked;
        if (o.action == FileAction::Deleted) ++tally_.deleted;
    }
}

void LibraryRun::printSummary() const {
    if (runSettings.QuietMode) return;
    // Pushes out the results table first, so that the summary follows it where both streams go to
    // the same place.
    std::fflush(stdout);
    // Files are counted as files; a folder, a list or an album that failed on its own.
    std::string more;
    if (tally_.checked > 0) more += ", " + std::to_string(tally_.checked) + " checked";
    if (tally_.deleted > 0) more += ", " + std::to_string(tally_.deleted) + " with their stored results deleted";
    std::string after;
    if (tally_.unread > 0) after += "; " + std::to_string(tally_.unread) + " folders or lists could not be read";
    if (tally_.fewSamples > 0) after += "; " + std::to_string(tally_.fewSamples) + " albums had too few samples";
    std::fprintf(stderr,
                 "Summary: %ld files: %ld analysed, %ld up to date (stored results reused), %ld changed%s, "
                 "%ld not audio (passed over), %ld failed%s\n",
                 tally_.files, tally_.analysed, tally_.reused, tally_.changed, more.c_str(), tally_.notAudio,
                 tally_.failed, after.c_str());
    for (const std::string& name : tally_.failedNames) std::fprintf(stderr, "Failed: %s\n", name.c_str());
    std::fflush(stderr);
}

void LibraryRun::jsonLine(const std::string& line) {
    if (!json_) return;
    // dump() without an indent escapes line breaks inside strings, so each object takes exactly
    // one line.
    std::fputs(line.c_str(), json_);
    std::fputc('\n', json_);
}

namespace {

// A figure as the -o table prints it (six decimals), so that the two agree
// and the JSON does not carry the rounding noise of the sums behind it.
double asInTable(double v) {
    char text[64];
    // A sum such as 0.30000000000000004 becomes "0.300000" and is read back as 0.3.
    std::snprintf(text, sizeof text, "%f", v);
    return std::strtod(text, nullptr);
}

// How the figures of this run were measured.
void putMethod(json& j) {
    const RunSettings& rs = runSettings;
    j["method"] = rs.r128 ? "r128" : "replaygain1";
    if (!rs.r128) return;
    j["reference_lufs"] = rs.r128Target;
    j["true_peak"] = rs.truePeak != 0;
}

}  // namespace

// Writes a line for each file reached, then one for the album if it has figures or failed. The
// folder is null in the album's line for files named directly, and absent from their own lines.
void LibraryRun::jsonGroup(const std::string* folder) {
    if (!json_) return;
    const AlbumOutcome& album = run_.albumOutcome;
    long inAlbum = 0;
    for (int i = run_.d.fileStart; i < run_.argc && size_t(i) < run_.outcomes.size(); ++i) {
        const FileOutcome& o = run_.outcomes[size_t(i)];
        if (!reached(o)) continue;
        json j = json::object();
        j["type"] = "file";
        putPath(j, "path", run_.argv[i]);
        if (folder) putPath(j, "folder", *folder);
        j["format"] = o.mp4 ? "mp4" : o.adts ? "adts" : "mp3";
        j["action"] = actionName(o);
        j["measured"] = o.measured;
        if (o.silent) j["silent"] = true;
        if (o.haveTrack) {
            // Setup brings a record into line with the run's method only when the run measures.
            // The figures of a checked file may have been measured otherwise, so the run's
            // settings are not given as their method.
            if (o.action != FileAction::Checked) putMethod(j);
            j["track_db_change"] = asInTable(o.trackDb);
            j["track_steps"] = o.trackSteps;
            j["max_sample"] = asInTable(o.maxSample);
            j["max_global_gain"] = o.maxGain;
            j["min_global_gain"] = o.minGain;
        }
        if (o.action == FileAction::Changed || o.action == FileAction::Undone) {
            j["change_left"] = o.changeLeft;
            j["change_right"] = o.changeRight;
        }
        if (o.inAlbum && album.have) {
            // Counted here for the album's line, which therefore has to come after the loop.
            ++inAlbum;
            j["album_db_change"] = asInTable(album.db);
            j["album_steps"] = album.steps;
            j["album_max_sample"] = asInTable(album.maxSample);
            j["album_max_global_gain"] = album.maxGain;
            j["album_min_global_gain"] = album.minGain;
        }
        if (o.haveId3v2) {
            nlohmann::json frames = nlohmann::json::object();
            for (const auto& [description, text] : o.id3v2Frames) {
                bool valid = true;
                // Key and text both go through validUtf8, since the strict dump() below would
                // throw on a bad byte in either.
                frames[validUtf8(description, valid)] = validUtf8(text, valid);
            }
            j["id3v2"] = frames;
        }
        if (o.failed) {
            bool valid = true;
            j["error"] = validUtf8(o.error, valid);
        }
        jsonLine(j.dump());
    }
    if (album.have || album.failed) {
        json j = json::object();
        j["type"] = "album";
        if (folder)
            putPath(j, "folder", *folder);
        else
            j["folder"] = nullptr;
        j["files"] = inAlbum;
        if (album.have) {
            putMethod(j);
            j["album_db_change"] = asInTable(album.db);
            j["album_steps"] = album.steps;
            j["album_max_sample"] = asInTable(album.maxSample);
            j["album_max_global_gain"] = album.maxGain;
            j["album_min_global_gain"] = album.minGain;
        } else {
            j["error"] = album.error;
        }
        jsonLine(j.dump());
    }
    std::fflush(json_);
}

// Serves a folder that could not be opened as well as one whose reading broke off; in the second
// case lines for the files found before the break can follow.
void LibraryRun::jsonFolderFailure(const std::string& path, const std::string& why) {
    if (!json_) return;
    json j = json::object();
    j["type"] = "folder";
    putPath(j, "path", path);
    j["action"] = "failed";
    bool valid = true;
    j["error"] = validUtf8(why, valid);
    jsonLine(j.dump());
    std::fflush(json_);
}

// True when the file is to be worked on. Device and inode are the key, so hard links and symbolic
// links to one file are recognised under any name. A name that cannot be looked at gives true, so
// that its own turn reports the trouble.
bool LibraryRun::takeOnce(const std::string& name, bool tell) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return true;
    const auto key = std::make_pair((unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    const auto found = taken_.find(key);
    if (found == taken_.end()) {
        taken_.emplace(key, name);
        return true;
    }
    // Found again under the name it was named by: nothing to tell.
    if (!tell || found->second == name) return false;
    std::fprintf(stderr, "%s is the same file as %s: it is worked on once\n", name.c_str(), found->second.c_str());
    std::fflush(stderr);
    return false;
}

void LibraryRun::runNames(const std::vector<std::string>& names, const std::string* folder) {
    if (names.empty()) return;
    // The argument array needs writable characters, so the names are copied. The pointers taken
    // below hold only as long as this vector is not changed.
    std::vector<std::string> owned(names);
    std::string progname = "quelmor";
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    // Fills slot 0 as on a real command line, which is why the files start at 1.
    argv.push_back(progname.data());
    for (std::string& n : owned) argv.push_back(n.data());
    // The result is not looked at: a group that was stopped has been tallied already, and the next
    // folder is still walked.
    runGroup(argv.data(), int(argv.size()), 1, folder);
}

// Without recursive a folder's name is treated like a file's. The named files run first, as a
// single group, whatever folders they lie in.
void LibraryRun::runLibrary(const std::vector<std::string>& names, bool recursive) {
    std::vector<std::string> named, folders;
    for (const std::string& n : names) {
        struct stat st;
        if (recursive && stat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(n);
        else
            named.push_back(n);
    }
    // The named files' group tells of a file named twice itself.
    for (const std::string& n : named) takeOnce(n, false);
    runNames(named, nullptr);
    for (const std::string& f : folders) walkFolder(f);
}

// Each folder makes one group, and so one album, of the files directly in it; its subfolders
// follow as groups of their own.
void LibraryRun::walkFolder(const std::string& path) {
    struct stat self;
    if (stat(path.c_str(), &self) == 0) {
        const auto key = std::make_pair((unsigned long long)self.st_dev, (unsigned long long)self.st_ino);
        if (!folders_.emplace(key, true).second) return;  // walked already (named twice, or mounted inside itself)
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        // Copied at once, because the calls that follow may change errno and the text strerror
        // points to.
        const std::string why = std::strerror(errno);
        passError(1, 5, "Can't read folder ", path.c_str(), ": ", why.c_str(), "\n");
        std::fflush(stdout);
        ++tally_.unread;
        tally_.failedNames.push_back(path);
        jsonFolderFailure(path, "Can't read folder " + path + ": " + why);
        return;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;  // name, type as the folder tells it
    bool readFailed = false;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells the two apart.
        errno = 0;
        const dirent* e = readdir(dir);
        if (!e) {
            readFailed = errno != 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        entries.emplace_back(e->d_name, e->d_type);
    }
    // Saved before closedir, which may set errno itself. Closing here, before any file is worked
    // on or subfolder entered, keeps deep trees from holding a descriptor for each level.
    const int readErrno = errno;
    closedir(dir);
    if (readFailed) {
        const std::string why = std::strerror(readErrno);
        passError(1, 5, "Can't read folder ", path.c_str(), ": ", why.c_str(), "\n");
        std::fflush(stdout);
        ++tally_.unread;
        tally_.failedNames.push_back(path);
        // No return here, unlike the failed open above: the entries read before the error are
        // still worked on.
        jsonFolderFailure(path, "Can't read folder " + path + ": " + why);
    }
    // Byte order of the names: the same order on every run and every machine.
    std::sort(entries.begin(), entries.end());
    // Avoids a doubled slash: "music" and "music/" both give "music/a.mp3".
    const std::string lead = !path.empty() && path.back() == '/' ? path : path + "/";
    std::vector<std::string> files, subfolders;
    for (const auto& [name, type] : entries) {
        const std::string full = lead + name;
        // A folder is known as one from its entry, even where its path is too long to look at.
        if (type == DT_DIR) {
            subfolders.push_back(full);
            continue;
        }
        struct stat st;
        // lstat and not stat, so that a link to a folder is seen as a link and not entered.
        // Entries whose type the folder does not tell are sorted out here as well.
        if (lstat(full.c_str(), &st) != 0) {
            files.push_back(full);  // gone or unreachable: its turn tells why
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            subfolders.push_back(full);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link is followed to a file, never to a folder; one that leads
            // nowhere is a file that cannot be read.
            struct stat to;
            if (stat(full.c_str(), &to) != 0) {
                files.push_back(full);
                continue;
            }
            // A link to a folder now fails the test for a regular file and is counted as not
            // audio.
            st = to;
        }
        if (!S_ISREG(st.st_mode)) {
            ++tally_.notAudio;
            continue;
        }
        // Only a clear NotAudio is passed over; an unreadable file stays in the list and fails in
        // its turn.
        if (sniffContent(full) == Content::NotAudio) {
            ++tally_.notAudio;
            continue;
        }
        // Asked last, so that only files meant for a group are recorded as taken.
        if (takeOnce(full, true)) files.push_back(full);
    }
    // With no files this does nothing, so a folder holding only subfolders yields no group and no
    // album line.
    runNames(files, &path);
    for (const std::string& sub : subfolders) walkFolder(sub);
}
