// Checks made where they are used: an MP4 file whose rewrite is about to
// take its place is opened for writing right then. When that open fails (a
// failing device, or a file made read-only during the run) the change is
// refused whole: the file as it was, its audio and its record, nothing left
// beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

// A short MP4 file t.m4a, and the folder its runs work in.
struct Mp4Fixture {
    Mp4Fixture() {
        const std::string fixDir = root.file("fixture");
        fs::create_directories(fixDir);
        aactest::M4aSpec s;
        s.seconds = 1.0;
        made = aactest::makeM4a(fixDir, "t", s);
        if (!made.empty()) original = readFileBytes(made);
    }
    ScratchDir root;
    std::string made, dir = root.file("run");
    Bytes original;
};

// Runs quelmor with `args` in `dir`, the k-th open of `name` made to fail
// with EIO (k = 0: none); `opens` gets how many opens of it the run made.
RunResult failingOpen(const std::vector<std::string>& args, const std::string& dir, const std::string& name,
                      long long k, long long* opens = nullptr) {
    const std::string report = dir + ".killat";
    std::vector<std::string> words{"--report", report, "--opens", name};
    if (k > 0) words.insert(words.end(), {"--fail", std::to_string(k), std::to_string(EIO)});
    words.push_back("--");
    words.push_back(quelmorPath());
    words.insert(words.end(), args.begin(), args.end());
    const RunResult r = runProgram(KILLAT_BIN, words, {}, dir);
    std::ifstream in(report);
    std::string word;
    while (in >> word)
        if (word == "opens" && opens) in >> *opens;
    std::error_code ec;
    fs::remove(report, ec);
    return r;
}

TEST(PointOfUse, AnMp4FileThatCannotBeOpenedForWritingAtItsRewriteIsLeftAsItWas) {
    const Mp4Fixture fix;
    ASSERT_FALSE(fix.made.empty());
    const std::string &made = fix.made, &dir = fix.dir;
    const Bytes& original = fix.original;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "-g", "2", "t.m4a"}, std::vector<std::string>{"-q", "-r", "-c", "t.m4a"}}) {
        SCOPED_TRACE(joined(args));
        // The open for writing is the run's last open of the file, once the
        // rewrite is whole and synced.
        freshCopies(dir, {made});
        long long opens = 0;
        const RunResult clean = failingOpen(args, dir, "t.m4a", 0, &opens);
        if (clean.status == 125) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_GT(opens, 0);

        freshCopies(dir, {made});
        const RunResult t = failingOpen(args, dir, "t.m4a", opens);
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.out.find("Error: could not rewrite t.m4a: can't open t.m4a for modifying: Input/output error"),
                  std::string::npos)
            << t.out << t.err;
        EXPECT_TRUE(readFileBytes(dir + "/t.m4a") == original) << "the file changed";
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"t.m4a"});
    }
}

// A rename that fails once the rewrite was checked leaves the file as it
// was and keeps the rewrite for the user, under the name told.
TEST(PointOfUse, AFailedRenameKeepsTheRewriteUnderItsTemporaryName) {
    const Mp4Fixture fix;
    ASSERT_FALSE(fix.made.empty());
    const std::string &made = fix.made, &dir = fix.dir;
    const Bytes& original = fix.original;
    const std::vector<std::string> args{"-q", "-g", "2", "t.m4a"};
    freshCopies(dir, {made});
    const Traced list = traceQuelmor(args, dir, 0, true, true);
    if (!list.noPtrace.empty()) GTEST_SKIP() << list.noPtrace;
    long long rename = 0;
    for (size_t c = 0; c < list.changes.size() && !rename; ++c)
        if (list.changes[c].rfind(" rename", 0) == 0) rename = static_cast<long long>(c) + 1;
    ASSERT_GT(rename, 0);
    freshCopies(dir, {made});
    const Traced t = traceQuelmor(args, dir, rename, true, false, {"--fail", std::to_string(rename), "1"});
    EXPECT_EQ(t.status, 1);
    const std::string lead = "Your output file is named ";
    const size_t at = t.err.find(lead);
    ASSERT_NE(at, std::string::npos) << t.out << t.err;
    const std::string kept = fs::path(t.err.substr(at + lead.size())).filename().string();
    EXPECT_TRUE(readFileBytes(dir + "/t.m4a") == original) << "the file changed";
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{kept, "t.m4a"}));
}

// Every open of the file made to fail in turn: the run either does all it
// was asked, with status 0, or says so with status 1 and a message naming
// the file, and never does half of it silently.
TEST(PointOfUse, AFailedOpenIsNeverSilent) {
    ScratchDir root;
    const std::string fixDir = root.file("fixture");
    fs::create_directories(fixDir);
    Mp3Spec s;
    s.seconds = 1.0;
    s.id3v2 = true;
    const std::string made = makeMp3(fixDir, "a.mp3", s);
    ASSERT_FALSE(made.empty());
    // A record with its ReplayGain frames in the ID3v2 tag.
    ASSERT_EQ(runQuelmor({"-q", "--id3v2", "a.mp3"}, {}, fixDir).status, 0);
    const Bytes before = readFileBytes(made);
    ASSERT_FALSE(apeValue(readApeItems(made), "REPLAYGAIN_TRACK_GAIN").empty());

    struct Case {
        std::vector<std::string> args;
        // Whether the file is as the whole run makes it (its output `out`).
        std::function<bool(const std::string& path, const std::string& out)> whole;
    };
    const Case cases[] = {
        {{"--id3v2", "-s", "c", "a.mp3"},
         [](const std::string&, const std::string& out) {
             return out.find("ID3v2 frame REPLAYGAIN_TRACK_GAIN") != std::string::npos;
         }},
        {{"-q", "--id3v2", "-s", "d", "a.mp3"},
         [](const std::string& path, const std::string&) {
             const RunResult c = runQuelmor({"--id3v2", "-s", "c", "a.mp3"}, {}, fs::path(path).parent_path());
             return apeValue(readApeItems(path), "REPLAYGAIN_TRACK_GAIN").empty() &&
                    c.out.find("ID3v2 frame") == std::string::npos;
         }},
        {{"-q", "-s", "d", "a.mp3"},
         [](const std::string& path, const std::string&) {
             return apeValue(readApeItems(path), "REPLAYGAIN_TRACK_GAIN").empty();
         }},
        {{"-q", "--id3v2", "-g", "2", "a.mp3"},
         [](const std::string& path, const std::string&) {
             const RunResult c = runQuelmor({"--id3v2", "-s", "c", "a.mp3"}, {}, fs::path(path).parent_path());
             return undoRecord(path, false) == "-2,-2" && c.out.find("ID3v2 frame") != std::string::npos;
         }},
    };
    const std::string dir = root.file("run");
    for (const Case& c : cases) {
        long long opens = 0;
        freshCopies(dir, {made});
        const RunResult clean = failingOpen(c.args, dir, "a.mp3", 0, &opens);
        if (clean.status == 125) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
        ASSERT_TRUE(c.whole(dir + "/a.mp3", clean.out)) << joined(c.args) << ": the run itself is not whole";
        ASSERT_GT(opens, 0);
        for (long long k = 1; k <= opens; ++k) {
            SCOPED_TRACE(joined(c.args) + ", open " + std::to_string(k) + " of " + std::to_string(opens) + " failing");
            freshCopies(dir, {made});
            const RunResult r = failingOpen(c.args, dir, "a.mp3", k);
            const std::string path = dir + "/a.mp3";
            EXPECT_EQ(namesIn(dir), std::vector<std::string>{"a.mp3"});
            if (r.status == 0) {
                EXPECT_TRUE(c.whole(path, r.out)) << "status 0 for a run not done:\n" << r.out << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_NE((r.out + r.err).find("a.mp3"), std::string::npos) << "no message names the file";
            // A run that failed changed nothing, or (a change with its
            // journal taken back) left the file as it was.
            EXPECT_TRUE(readFileBytes(path) == before || c.whole(path, r.out)) << r.out << r.err;
        }
    }
}

// An empty file holds no audio, and says so.
TEST(PointOfUse, AnEmptyFileIsNamedAsEmpty) {
    ScratchDir root;
    const std::string dir = root.file("run");
    fs::create_directories(dir);
    writeFileBytes(dir + "/empty.mp3", {});
    const RunResult r = runQuelmor({"-q", "-r", "empty.mp3"}, {}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("empty.mp3 is empty: there is no audio in it to measure"), std::string::npos) << r.out;
    EXPECT_EQ(fs::file_size(dir + "/empty.mp3"), 0u);
}

}  // namespace
