// Faults met through the quelmor program: files it may not read or write,
// folders without room for a copy, writes that fail part-way, things that
// are not regular files, symbolic links, and cut or damaged files. Each must
// end with a message for the file, the file as it was (or fully changed and
// tagged) and no temporary file left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/fault_run.h"
#include "support/fixtures.h"
#include "support/run.h"
#include "support/tags.h"

namespace {

using fault_run::Limits;
using fault_run::runLimited;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Faults : public testing::Test {
protected:
    void SetUp() override {
        // Unprivileged runs must reach the folder; only the cases that want
        // it give it to nobody.
        chmod(dir.path().c_str(), 0755);
        Mp3Spec s;
        s.mode = ChannelMode::Stereo;
        s.crc = true;
        s.seconds = 1.0;
        path = makeMp3(dir.path(), "a.mp3", s);
        ASSERT_FALSE(path.empty());
        orig = readFileBytes(path);
    }
    RunResult run(const std::vector<std::string>& args, const Limits& lim = {}) {
        return runLimited(args, dir.path(), lim);
    }
    void expectAsItWas(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(readFileBytes(path) == orig) << "the file changed";
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.mp3"}) << "something was left beside the file";
    }
    // Audio changed by `steps` on both channels and the undo stored; the
    // changed audio is `expected` when given.
    void expectChangedAndTagged(const std::string& file, int steps, std::vector<unsigned char> expected = {}) {
        if (expected.empty()) expected = expectedAfterRecordedChange(orig, steps, steps, false);
        std::vector<unsigned char> now = readFileBytes(file);
        ASSERT_GE(now.size(), expected.size());
        now.resize(expected.size());
        EXPECT_TRUE(now == expected) << "audio not changed as asked";
        char undo[32];
        std::snprintf(undo, sizeof undo, "%+04d,%+04d,N", -steps, -steps);
        EXPECT_EQ(apeValue(readApeItems(file), "TAVRICK_UNDO"), undo);
    }
    TempDir dir;
    std::string path;
    std::vector<unsigned char> orig;
};

// Permission faults, as an unprivileged user: a file that cannot be read,
// a read-only file, and a folder where no temporary copy can be made.
TEST_F(Faults, PermissionsStopChangesCleanly) {
    const std::string problem = fault_run::unprivilegedRunProblem();
    if (!problem.empty()) GTEST_SKIP() << "permission faults need an unprivileged run: " << problem;
    const Limits nobody{.unprivileged = true};
    fault_run::giveToNobody(path);
    {
        chmod(path.c_str(), 0);
        RunResult r = run({"a.mp3"}, nobody);
        EXPECT_EQ(r.status, 1) << "an unreadable file is an error for the analysis too";
        EXPECT_TRUE(contains(r.out, "Can't open a.mp3 for reading\n")) << r.out;
        r = run({"-g", "2", "a.mp3"}, nobody);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "\nCan't open a.mp3 for modifying\n")) << r.out;
        chmod(path.c_str(), 0644);
        expectAsItWas("unreadable file");
    }
    for (const char* mode : {"-q", "-t"}) {
        chmod(path.c_str(), 0444);
        const RunResult r = run({mode, "-g", "2", "a.mp3"}, nobody);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_TRUE(contains(r.out, "\nCan't open a.mp3 for modifying\n")) << r.out;
        chmod(path.c_str(), 0644);
        expectAsItWas(std::string("read-only file ") + mode);
    }
    {
        // The folder belongs to nobody but may not be written: neither the
        // copy of -t nor the journal of a change in place can be made, and
        // no change is made without its journal.
        fault_run::giveToNobody(dir.path());
        chmod(dir.path().c_str(), 0555);
        for (const char* mode : {"-t", "-q"}) {
            const RunResult r = run({mode, "-g", "2", "a.mp3"}, nobody);
            EXPECT_EQ(r.status, 1) << mode;
            EXPECT_TRUE(contains(r.out,
                                 "\nCan't change a.mp3: its rollback journal cannot be made (Permission "
                                 "denied); the file was not changed\n"))
                << r.out;
            expectAsItWas(std::string("folder without write permission ") + mode);
        }
        chmod(dir.path().c_str(), 0755);
    }
}

// Writes that fail part-way (a file-size limit: writes past it fail with
// EFBIG): the file must come out as it was, in place and through a copy,
// whether the audio or the tag after it could not be written.
TEST_F(Faults, FailedWritesLeaveTheFileAsItWas) {
    struct Case {
        const char* label;
        const char* mode;
        long long limit;
        const char* message;
    };
    const long long size = static_cast<long long>(orig.size());
    const Case cases[] = {
        {"in place, audio cut by the limit", "-q", size / 2, "Can't write the changes to a.mp3"},
        {"copy, cut by the limit", "-t", size / 2, "Not enough temp space on disk to modify a.mp3"},
        {"in place, no room for the tag", "-q", size, "write the tags of a.mp3"},
        {"copy, no room for the tag", "-t", size, "write the tags of a.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = run({c.mode, "-g", "2", "a.mp3"}, Limits{.fileSizeLimit = c.limit});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.message)) << r.out;
        expectAsItWas(c.label);
        ASSERT_TRUE(writeFileBytes(path, orig));
    }
    // With room for everything the limit changes nothing.
    const RunResult r = run({"-t", "-g", "2", "a.mp3"}, Limits{.fileSizeLimit = size + 4096});
    EXPECT_EQ(r.status, 0) << r.out;
    expectChangedAndTagged(path, 2);
}

// A directory and a FIFO named as files: every path returns at once with
// status 1 (and its message where it has one); opening the FIFO must not
// wait for a writer.
TEST_F(Faults, NonRegularFilesAreRefusedWithoutHanging) {
    ASSERT_EQ(mkdir(dir.file("folder.mp3").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.mp3").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // followed by the name
    };
    const Case cases[] = {
        {{}, 1, "Can't open %s for reading\n"},
        {{"-r", "-c"}, 1, "Can't open %s for reading\n"},
        {{"-g", "2"}, 1, "\nCan't open %s for modifying\n"},
        {{"-t", "-g", "2"}, 1, "\nCan't open %s for modifying\n"},
        {{"-l", "1", "2"}, 1, "\nCan't open %s for modifying\n"},
        {{"-u"}, 1, ""},
        {{"-s", "d"}, 1, ""},
        {{"-s", "c"}, 1, ""},
    };
    for (const char* name : {"folder.mp3", "pipe.mp3"}) {
        for (const Case& c : cases) {
            std::vector<std::string> args = c.args;
            args.push_back(name);
            std::string label = name;
            for (const std::string& a : c.args) label += " " + a;
            SCOPED_TRACE(label);
            const RunResult r = run(args, Limits{.seconds = 20});
            ASSERT_NE(r.status, fault_run::kHung) << "quelmor hung";
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            char want[256];
            std::snprintf(want, sizeof want, c.message, name);
            EXPECT_TRUE(contains(r.out, want)) << r.out;
        }
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.file("pipe.mp3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp3", "folder.mp3", "pipe.mp3"}));
}

// A symbolic link to a file in another folder stays a link; the target gets
// the change, in place and through a copy made beside the target.
TEST_F(Faults, SymbolicLinksStayLinks) {
    TempDir linkDir;
    const std::string link = linkDir.file("link.mp3");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    int steps = 0;
    for (const char* mode : {"-q", "-t"}) {
        SCOPED_TRACE(mode);
        steps += 2;
        const RunResult r = runLimited({mode, "-g", "2", "link.mp3"}, linkDir.path(), {});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(target, static_cast<size_t>(n)), path);
        expectChangedAndTagged(path, steps);
        EXPECT_EQ(linkDir.entries(), std::vector<std::string>{"link.mp3"});
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.mp3"});
    }
    const RunResult r = runLimited({"-u", "link.mp3"}, linkDir.path(), {});
    EXPECT_EQ(r.status, 0);
    std::vector<unsigned char> now = readFileBytes(path);
    now.resize(std::min(now.size(), orig.size()));
    EXPECT_TRUE(now == orig) << "undo through the link";
}

// An empty file holds nothing to measure or change: analysis and changes
// end with status 1 and leave it empty (no tag is added for a change that
// did not happen).
TEST_F(Faults, EmptyFileIsNotChanged) {
    ASSERT_TRUE(writeFileBytes(path, {}));
    orig.clear();
    RunResult r = run({"a.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 6), "a.mp3\n");
    for (const char* mode : {"-q", "-t"}) {
        SCOPED_TRACE(mode);
        r = run({mode, "-g", "2", "a.mp3"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "Can't find any valid MP3 frames in file a.mp3\n")) << r.out;
        expectAsItWas("empty file");
    }
    r = run({"-r", "-c", "a.mp3"});
    EXPECT_EQ(r.status, 1);
    expectAsItWas("empty file, -r");
}

// Files cut in the middle of a frame or of their APE tag: what is whole is
// measured and changed, the change is stored, and undo brings the audio back.
TEST_F(Faults, CutFilesAreChangedWhereWhole) {
    const std::vector<unsigned char> whole = orig;
    struct Case {
        const char* label;
        bool tagged;  // an APE tag before the cut
        size_t keep;  // bytes kept of the (tagged) file
    };
    std::vector<unsigned char> tagged;
    {
        ASSERT_TRUE(writeApeItems(path, {{"Artist", "Someone"}, {"REPLAYGAIN_TRACK_GAIN", "-4.000000 dB"}}));
        tagged = readFileBytes(path);
    }
    const auto frames = listFrames(whole);
    ASSERT_GT(frames.size(), 4u);
    const Mp3Frame& middle = frames[frames.size() / 2];
    const Case cases[] = {
        {"cut in a frame", false, middle.offset + middle.length / 2},
        {"cut in the APE tag", true, whole.size() + (tagged.size() - whole.size()) / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<unsigned char> cut = c.tagged ? tagged : whole;
        cut.resize(c.keep);
        ASSERT_TRUE(writeFileBytes(path, cut));
        orig = cut;
        // The frames before the cut change; a frame cut short is left alone.
        std::vector<unsigned char> expected = cut;
        if (!c.tagged) {
            std::vector<unsigned char> before(cut.begin(), cut.begin() + static_cast<long>(middle.offset));
            before = expectedAfterRecordedChange(before, 2, 2, false);
            std::copy(before.begin(), before.end(), expected.begin());
        } else {
            expected = expectedAfterRecordedChange(whole, 2, 2, false);
            expected.insert(expected.end(), cut.begin() + static_cast<long>(whole.size()), cut.end());
        }
        RunResult r = run({"a.mp3"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "Recommended \"Track\" mp3 gain change")) << r.out;
        r = run({"-g", "2", "a.mp3"});
        EXPECT_EQ(r.status, 0) << r.out;
        expectChangedAndTagged(path, 2, expected);
        r = run({"-u", "a.mp3"});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<unsigned char> now = readFileBytes(path);
        now.resize(std::min(now.size(), cut.size()));
        EXPECT_TRUE(now == cut) << "undo";
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.mp3"});
    }
}

// MP4 files: damaged ones are refused before anything is written, and a
// file that may not be written, a folder without room for the rewrite, a
// write that fails and a symbolic link are handled as for MP3 files.
class Mp4Faults : public testing::Test {
protected:
    void SetUp() override {
        chmod(dir.path().c_str(), 0755);
        path = dir.file("s.m4a");
        const RunResult r = runProgram("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                                  "-i", "sine=frequency=440:duration=1", "-ac", "2", "-c:a", "aac",
                                                  "-b:a", "96k", path});
        ASSERT_EQ(r.status, 0) << r.err;
        orig = readFileBytes(path);
        ASSERT_GT(orig.size(), 1000u);
    }
    RunResult run(const std::vector<std::string>& args, const Limits& lim = {}) {
        return runLimited(args, dir.path(), lim);
    }
    void expectAsItWas(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(readFileBytes(path) == orig) << "the file changed";
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.m4a"}) << "something was left beside the file";
    }
    // Offset of the first box of this type (its size field).
    size_t boxAt(const char* type) const {
        const std::string bytes(orig.begin(), orig.end());
        const size_t at = bytes.find(type);
        EXPECT_NE(at, std::string::npos) << type;
        return at == std::string::npos ? 0 : at - 4;
    }
    TempDir dir;
    std::string path;
    std::vector<unsigned char> orig;
};

TEST_F(Mp4Faults, DamagedFilesAreRefusedUnchanged) {
    auto put32 = [](std::vector<unsigned char>& b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    };
    const size_t moov = boxAt("moov"), stsz = boxAt("stsz"), stco = boxAt("stco"), trak = boxAt("trak"),
                 esds = boxAt("esds");
    struct Case {
        const char* label;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases;
    auto add = [&](const char* label, auto change) {
        std::vector<unsigned char> b = orig;
        change(b);
        cases.push_back({label, b});
    };
    add("cut in the movie box", [&](auto& b) { b.resize(moov + 200); });
    add("cut in the media data", [&](auto& b) { b.resize(b.size() - 300); });
    add("movie box larger than the file", [&](auto& b) { put32(b, moov, static_cast<uint32_t>(b.size() * 2)); });
    add("sample count beyond the table", [&](auto& b) { put32(b, stsz + 16, 0x7FFFFFFF); });
    add("sample size beyond the file", [&](auto& b) {
        put32(b, stsz + 12, 0x7FFFF);
    });
    add("chunk offset beyond the file", [&](auto& b) { put32(b, stco + 16, 0x7FFFFF00); });
    add("no track", [&](auto& b) { std::memcpy(&b[trak + 4], "free", 4); });
    add("stream descriptor destroyed", [&](auto& b) { std::fill(b.begin() + esds + 8, b.begin() + esds + 40, 0xFF); });
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-g", "1", "s.m4a"}, {"-r", "-c", "s.m4a"}}) {
            SCOPED_TRACE(std::string(c.label) + " " + args[0]);
            ASSERT_TRUE(writeFileBytes(path, c.bytes));
            orig = c.bytes;
            const RunResult r = run(args, Limits{.seconds = 30});
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            // Refused at setup, or when its samples turn out unreadable.
            EXPECT_TRUE(contains(r.out, "s.m4a is not a valid mp4/m4a file.\n") ||
                        contains(r.out, "failed to modify gain\n") || contains(r.err, "Reading from MP4 file failed"))
                << r.out << r.err;
            expectAsItWas(c.label);
        }
    }
}

TEST_F(Mp4Faults, WritesThatCannotBeMadeLeaveTheFileAsItWas) {
    // A rewrite that fails part-way (file-size limit) is dropped whole.
    const long long size = static_cast<long long>(orig.size());
    RunResult r;
    for (long long limit : {size / 2, size, size + 40}) {
        SCOPED_TRACE(limit);
        r = run({"-g", "1", "s.m4a"}, Limits{.fileSizeLimit = limit});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expectAsItWas("file-size limit");
    }
    const std::string problem = fault_run::unprivilegedRunProblem();
    if (!problem.empty()) GTEST_SKIP() << "permission faults need an unprivileged run: " << problem;
    const Limits nobody{.unprivileged = true};
    fault_run::giveToNobody(path);
    fault_run::giveToNobody(dir.path());
    chmod(path.c_str(), 0444);
    for (const char* args : {"-g", "-s"}) {
        r = run(std::string(args) == "-g" ? std::vector<std::string>{"-g", "1", "s.m4a"}
                                                           : std::vector<std::string>{"-s", "d", "s.m4a"},
                                nobody);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_TRUE(contains(r.out, "\nCan't open s.m4a for modifying\n")) << r.out << r.err;
        expectAsItWas(std::string("read-only file ") + args);
    }
    chmod(path.c_str(), 0644);
    chmod(dir.path().c_str(), 0555);
    r = run({"-g", "1", "s.m4a"}, nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        contains(r.out, "Error: could not rewrite s.m4a: the rollback journal cannot be made: Permission denied"))
        << r.out << r.err;
    chmod(dir.path().c_str(), 0755);
    expectAsItWas("folder without write permission");
}

TEST_F(Mp4Faults, SymbolicLinkStaysALink) {
    TempDir linkDir;
    const std::string link = linkDir.file("link.m4a");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const RunResult r = runLimited({"-g", "1", "link.m4a"}, linkDir.path(), {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_FALSE(readFileBytes(path) == orig) << "the target was not changed";
    EXPECT_EQ(linkDir.entries(), std::vector<std::string>{"link.m4a"});
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.m4a"});
}

}  // namespace
