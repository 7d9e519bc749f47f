// Helpers of the crash and concurrency tests: the killat tracer, folders of
// fixture copies, byte comparison of results (MP4 files with the movie
// header times masked) and the stored undo record as mutagen reads it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace crashtest {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh folder for the runs of a test, removed with everything in it. A
// kill stops a process, not the machine: what it leaves is what the page
// cache holds, so the folder is on tmpfs where there is one, and the syncs
// of the thousands of runs cost no disk writes.
class ScratchDir {
public:
    ScratchDir() {
        const char* env = std::getenv("TMPDIR");
        const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : env && *env ? env : "/tmp";
        std::string pattern = base + "/quelmor-crash-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
        else
            ADD_FAILURE() << "cannot create a folder from " << pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// What killat reported about one run.
struct Traced {
    int status = -1;
    long long syscalls = 0, changing = 0;
    std::string killed;                // the call it was killed at ("" when it ran to its end)
    std::vector<long long> changeAt;   // with --list: the call number of each file-changing call
    std::vector<std::string> changes;  // and what it was
    std::string noPtrace;              // why tracing is not permitted ("" when it is)
    std::string out, err;
};

// Runs quelmor with `args` in `workdir` under killat. `killAt` 0 counts;
// otherwise the run is killed on entry to call killAt (the killAt-th
// file-changing one with `changingOnly`).
// `action` replaces the kill: {"--fail", K, ERRNO} or {"--signal", K, SIG}.
inline Traced traceQuelmor(const std::vector<std::string>& args, const std::string& workdir, long long killAt,
                           bool changingOnly, bool list = false, const std::vector<std::string>& action = {}) {
    Traced t;
    const std::string report =
        fs::path(workdir).parent_path().string() + "/" + fs::path(workdir).filename().string() + ".killat";
    std::vector<std::string> words{"--report", report};
    if (changingOnly) words.push_back("--changing");
    if (list) words.push_back("--list");
    if (!action.empty())
        words.insert(words.end(), action.begin(), action.end());
    else if (killAt > 0)
        words.insert(words.end(), {"--kill", std::to_string(killAt)});
    words.push_back("--");
    words.push_back(quelmorPath());
    words.insert(words.end(), args.begin(), args.end());
    const RunResult r = runProgram(KILLAT_BIN, words, {}, workdir);
    t.status = r.status;
    t.out = r.out;
    t.err = r.err;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "syscalls")
            l >> t.syscalls;
        else if (word == "changing")
            l >> t.changing;
        else if (word == "killed" || word == "failed" || word == "signalled")
            t.killed = line.substr(word.size() + 1);
        else if (word == "no-ptrace")
            t.noPtrace = line.size() > 10 ? line.substr(10) : "not permitted";
        else if (word == "change") {
            long long j = 0, at = 0;
            l >> j >> at;
            std::string rest;
            std::getline(l, rest);
            t.changeAt.push_back(at);
            t.changes.push_back(rest);
        }
    }
    std::error_code ec;
    fs::remove(report, ec);
    return t;
}

// Names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// A fresh folder `dir` holding copies of `files` (full paths) under their names.
inline void freshCopies(const std::string& dir, const std::vector<std::string>& files) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const auto& f : files) fs::copy_file(f, dir + "/" + fs::path(f).filename().string());
}

inline uint32_t be32(const Bytes& d, size_t p) {
    return (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
}

// Zeroes the creation and modification times of the movie, track and media
// headers, which every rewrite of an MP4 file sets to the time of the rewrite.
inline void maskMovieTimes(Bytes& d, size_t begin, size_t end) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        uint64_t size = be32(d, pos);
        size_t head = 8;
        if (size == 1 && pos + 16 <= end) {
            size = (uint64_t(be32(d, pos + 8)) << 32) | be32(d, pos + 12);
            head = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < head || pos + size > end) return;
        const std::string type(d.begin() + long(pos) + 4, d.begin() + long(pos) + 8);
        const size_t body = pos + head;
        if (type == "moov" || type == "trak" || type == "mdia") {
            maskMovieTimes(d, body, pos + size);
        } else if ((type == "mvhd" || type == "tkhd" || type == "mdhd") && body + 4 <= pos + size) {
            const size_t n = d[body] == 1 ? 16 : 8;
            if (body + 4 + n <= pos + size) std::fill(d.begin() + long(body) + 4, d.begin() + long(body + 4 + n), 0);
        }
        pos += size;
    }
}

// The bytes of a file as compared between runs.
inline Bytes comparable(const std::string& path, bool mp4) {
    Bytes d = readFileBytes(path);
    if (mp4) maskMovieTimes(d, 0, d.size());
    return d;
}

// Where two byte strings first differ, for messages.
inline std::string firstDifference(const Bytes& a, const Bytes& b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    std::ostringstream o;
    o << "size " << a.size() << " vs " << b.size();
    if (i < n || a.size() != b.size()) o << ", first difference at byte " << i;
    return o.str();
}

// The stored undo record as python3-mutagen reads it: "left,right" steps
// (the MP3 record's wrap flag left out), "" when there is none.
inline std::string undoRecord(const std::string& path, bool mp4) {
    if (mp4) {
        const std::string v = aactest::mutagenItem(path, "replaygain_undo");
        return v == "ABSENT" ? "" : v;
    }
    const std::string v = apeValue(readApeItems(path), "TAVRICK_UNDO");
    int left = 0, right = 0;
    if (std::sscanf(v.c_str(), "%d,%d", &left, &right) != 2) return v;
    return std::to_string(left) + "," + std::to_string(right);
}

// ffmpeg's decode of a file's audio, as the oracle of what a listener hears.
inline std::vector<float> decodedAudio(const std::string& path, bool mp4) {
    if (!mp4) return decodeWithFfmpeg(path);
    // aactest::decode leaves nothing behind but writes beside the file.
    return aactest::decode(path);
}

}  // namespace crashtest
