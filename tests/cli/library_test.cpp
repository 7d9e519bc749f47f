// Runs over a music library: --recursive walks folders (one album per
// folder, files taken by their content), --files-from reads the names from a
// list, --json tells the results as JSON lines, and the run ends with a
// summary and an exit status that counts files found in folders too.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "aac/aac_test_util.h"
#include "cli/driver_fixtures.h"
#include "cli/fault_run.h"

using namespace driver_test;
namespace fs = std::filesystem;

namespace {

const std::string kNewline = "new\nline.mp3";
const std::string kAnalysisHeaderRow = "File\tMP3 gain\tdB gain\tMax Amplitude\tMax global_gain\tMin global_gain\n";
const std::string kNotUtf8 = "\xff\xfe name.mp3";

// The folders of the library with their audio files, in the order a walk
// meets them (names sorted bytewise, a folder's own files before its subfolders).
const std::vector<std::pair<std::string, std::vector<std::string>>> kAlbums = {
    {"lib/A", {"lib/A/one.mp3", "lib/A/two two.mp3"}},
    {"lib/A/sub", {"lib/A/sub/" + kNewline, "lib/A/sub/s.m4a"}},
    {"lib/B", {"lib/B/x.data", "lib/B/" + kNotUtf8}},
};
// What the walk passes over: a cover, a text file, a text file named .mp3
// and a link to a folder.
const std::vector<std::string> kOthers = {"lib/A/cover.jpg", "lib/A/notes.txt", "lib/A/fake.mp3"};
constexpr int kAudio = 6, kNotAudio = 4;

std::vector<std::string> allAudio() {
    std::vector<std::string> all;
    for (const auto& [folder, files] : kAlbums) all.insert(all.end(), files.begin(), files.end());
    return all;
}

// Every regular file under `root` (relative names) with its bytes, the MP4
// header times masked.
std::map<std::string, std::vector<uint8_t>> treeBytes(const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> bytes;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            bytes[fs::relative(e.path(), root).string()] = aactest::maskedMp4Times(aactest::bytesOf(e.path().string()));
    return bytes;
}

class Library : public testing::Test {
protected:
    static void SetUpTestSuite() {
        made = new TempDir;
        const std::string lib = made->file("lib");
        fs::create_directories(lib + "/A/sub");
        fs::create_directories(lib + "/B");
        fs::create_directories(lib + "/empty");
        ASSERT_FALSE(shortMp3(*made, "lib/A/one.mp3", 0.5).empty());
        ASSERT_FALSE(shortMp3(*made, "lib/A/two two.mp3", 0.3, 1.5).empty());
        ASSERT_FALSE(shortMp3(*made, "lib/A/sub/" + kNewline, 0.4).empty());
        ASSERT_FALSE(shortMp3(*made, "lib/B/x.data", 0.6).empty());
        ASSERT_FALSE(shortMp3(*made, "lib/B/" + kNotUtf8, 0.2).empty());
        aactest::M4aSpec m4a;
        m4a.seconds = 1.0;
        ASSERT_FALSE(aactest::makeM4a(lib + "/A/sub", "s", m4a).empty());
        ASSERT_EQ(runProgram("ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=red:s=32x32:d=1",
                                        "-frames:v", "1", lib + "/A/cover.jpg"})
                      .status,
                  0);
        ASSERT_TRUE(writeFileBytes(lib + "/A/notes.txt", {'t', 'r', 'a', 'c', 'k', 's', '\n'}));
        ASSERT_TRUE(writeFileBytes(lib + "/A/fake.mp3", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n'}));
        ASSERT_EQ(symlink("../A", (lib + "/B/link").c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete made;
        made = nullptr;
    }
    void SetUp() override { copyLibrary(work); }
    static void copyLibrary(const TempDir& to) {
        fs::copy(made->file("lib"), to.file("lib"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        return runQuelmor(args, input, work.path());
    }
    static TempDir* made;
    TempDir work;
};
TempDir* Library::made = nullptr;

// -a over the library changes each folder's files as -a over that folder's
// files alone does, at -j 1 and -j 4, and leaves everything else untouched.
TEST_F(Library, AlbumPerFolder) {
    const auto before = treeBytes(work.file("lib"));
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        TempDir mine, alone;
        copyLibrary(mine);
        copyLibrary(alone);
        const RunResult r = runQuelmor({"-j", jobs, "--recursive", "-a", "-c", "lib"}, "", mine.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.err.ends_with(summaryText(kAudio, kAudio, 0, kAudio, kNotAudio))) << r.err;
        for (const auto& [folder, files] : kAlbums) {
            std::vector<std::string> args = {"-q", "-a", "-c"};
            args.insert(args.end(), files.begin(), files.end());
            EXPECT_EQ(runQuelmor(args, "", alone.path()).status, 0) << folder;
        }
        const auto changed = treeBytes(mine.file("lib"));
        EXPECT_TRUE(changed == treeBytes(alone.file("lib")));
        for (const std::string& f : allAudio()) EXPECT_NE(changed.at(f.substr(4)), before.at(f.substr(4))) << f;
        for (const std::string& f : kOthers) EXPECT_EQ(changed.at(f.substr(4)), before.at(f.substr(4))) << f;
        EXPECT_TRUE(fs::is_empty(mine.file("lib/empty")));
    }
}

// A second run over a library levelled by -r reuses every stored result:
// nothing is decoded (no progress of an analysis) and nothing changes.
TEST_F(Library, SecondRunDecodesNothing) {
    ASSERT_EQ(run({"-q", "--recursive", "-r", "-c", "lib"}).status, 0);
    const auto levelled = treeBytes(work.file("lib"));
    const RunResult again = run({"--recursive", "-r", "lib"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.err.find("bytes analyzed"), std::string::npos);
    EXPECT_TRUE(again.err.ends_with(summaryText(kAudio, 0, kAudio, 0, kNotAudio))) << again.err;
    EXPECT_TRUE(treeBytes(work.file("lib")) == levelled);
}

// A file met again in the walk (named too, or a hard link in another folder)
// is worked on once: one Track change, told only for a second name.
TEST_F(Library, AFileMetTwiceIsWorkedOnOnce) {
    const int steps = rowFor(run({"-q", "-s", "s", "-o", "lib/A/one.mp3"}).out, "lib/A/one.mp3").steps;
    ASSERT_NE(steps, 0);
    ASSERT_EQ(link(work.file("lib/A/one.mp3").c_str(), work.file("lib/B/hard.mp3").c_str()), 0);
    const RunResult r = run({"-q", "--recursive", "-r", "-c", "lib", "lib/A/one.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "lib/B/hard.mp3 is the same file as lib/A/one.mp3: it is worked on once\n");
    char undo[32];
    std::snprintf(undo, sizeof undo, "%+04d,%+04d,N", -steps, -steps);
    EXPECT_EQ(apeValue(readApeItems(work.file("lib/A/one.mp3")), "TAVRICK_UNDO"), undo);
}

// Turns JSON lines into -o rows (a path from its exact bytes where it is not
// UTF-8, which must then come with U+FFFD in "path"); fails on a line that
// does not parse.
const char* const kJsonToRows = R"(
import json, sys
out = sys.stdout.buffer
for line in sys.stdin.buffer.read().split(b'\n'):
    if not line:
        continue
    o = json.loads(line)
    if o['type'] == 'file':
        if 'path_bytes' in o:
            path = bytes.fromhex(o['path_bytes'])
            assert '\ufffd' in o['path'] and path.decode('utf-8', 'replace') == o['path']
        else:
            path = o['path'].encode()
        assert o['format'] == ('mp4' if path.endswith(b'.m4a') else 'mp3'), o
        assert o['action'] == 'analysed', o
        out.write(path + b'\t%d\t%f\t%f\t%d\t%d\n' % (o['track_steps'], o['track_db_change'], o['max_sample'],
                                                     o['max_global_gain'], o['min_global_gain']))
    elif o['type'] == 'album':
        out.write(b'"Album"\t%d\t%f\t%f\t%d\t%d\n' % (o['album_steps'], o['album_db_change'], o['album_max_sample'],
                                                    o['album_max_global_gain'], o['album_min_global_gain']))
)";

// The files of an -a run, each followed by its album: every file of a
// folder changed by its album's steps; prints the folders.
const char* const kJsonAlbumChanges = R"(
import json, sys
files = []
for line in sys.stdin.buffer.read().split(b'\n'):
    if not line:
        continue
    o = json.loads(line)
    if o['type'] == 'file':
        files.append(o)
        continue
    assert o['type'] == 'album' and o['files'] == len(files) > 0, o
    for f in files:
        assert f['folder'] == o['folder'] and f['action'] == 'changed' and f['measured'], f
        assert f['change_left'] == f['change_right'] == f['album_steps'] == o['album_steps'] != 0, f
    print(o['folder'])
    files = []
assert not files
)";

// The JSON lines parse and give the figures of the -o rows, album rows
// included, and the changes of an -a run; -o and --json together are refused.
TEST_F(Library, JsonGivesTheRows) {
    const RunResult rows = run({"-q", "-s", "s", "--recursive", "-o", "lib"});
    ASSERT_EQ(rows.status, 0);
    const RunResult json = run({"-q", "-s", "s", "--recursive", "--json", "lib"});
    ASSERT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    const RunResult parsed = runProgram("/usr/bin/python3", {"-c", kJsonToRows}, json.out);
    ASSERT_EQ(parsed.status, 0) << parsed.err << json.out;
    EXPECT_EQ(kAnalysisHeaderRow + parsed.out, rows.out);

    const RunResult changes = run({"-q", "--recursive", "--json", "-a", "-c", "lib"});
    ASSERT_EQ(changes.status, 0);
    const RunResult albums = runProgram("/usr/bin/python3", {"-c", kJsonAlbumChanges}, changes.out);
    EXPECT_EQ(albums.status, 0) << albums.err << changes.out;
    EXPECT_EQ(albums.out, "lib/A\nlib/A/sub\nlib/B\n");

    const RunResult both = run({"--json", "-o", "lib/A/one.mp3"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(both.err, runQuelmor({}).err);
}

// Names read from a list give the rows of the same names on the command line.
TEST_F(Library, FilesFromGivesTheRowsOfTheNames) {
    const std::vector<std::string> names = {"lib/A/two two.mp3", "lib/B/x.data", "lib/A/sub/s.m4a"};
    std::vector<std::string> withNewline = names;
    withNewline.push_back("lib/A/sub/" + kNewline);
    auto joined = [](const std::vector<std::string>& list, char end) {
        std::string s;
        for (const std::string& n : list) s += n + end;
        return s;
    };
    const std::string lines = joined(names, '\n');
    ASSERT_TRUE(writeFileBytes(work.file("list.txt"), std::vector<unsigned char>(lines.begin(), lines.end())));
    struct Case {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"lines on standard input", names, {"--files-from", "-"}, lines},
        {"lines without the last line end", names, {"--files-from", "-"}, lines.substr(0, lines.size() - 1)},
        {"a list file", names, {"--files-from", "list.txt"}, ""},
        {"NUL-separated", withNewline, {"--null", "--files-from", "-"}, joined(withNewline, '\0')},
        {"one on the command line, the rest listed",
         withNewline,
         {"--null", "--files-from", "-", withNewline[0]},
         joined({withNewline.begin() + 1, withNewline.end()}, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> named = {"-q", "-s", "s", "-o"};
        named.insert(named.end(), c.names.begin(), c.names.end());
        const RunResult ref = run(named);
        ASSERT_EQ(ref.status, 0);
        std::vector<std::string> args = {"-q", "-s", "s", "-o"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(args, c.input);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, ref.out);
    }
    const RunResult missing = run({"-s", "s", "-o", "--files-from", "nowhere.txt", "lib/A/one.mp3"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Can't read the list of files nowhere.txt: No such file or directory\n"),
              std::string::npos)
        << missing.out;
    EXPECT_FALSE(rowOf(missing.out, "lib/A/one.mp3").empty()) << missing.out;
}

// What cannot be read in a walk (a link that leads nowhere, a folder whose
// path is too long to open; without root also a file and a folder without
// permission) gives status 1, is named, and the good files are still done.
// An MP4 file that cannot be processed stops its own folder's album only.
TEST_F(Library, UnreadableAmongGood) {
    const std::string lib = work.file("lib");
    ASSERT_EQ(symlink("nowhere.mp3", (lib + "/B/dangling.mp3").c_str()), 0);
    fs::create_directories(lib + "/0stop");
    using namespace std::string_literals;
    const std::string box = "\0\0\0\x14"s + "ftypM4A \0\0\0\0M4A "s + "no boxes follow";
    ASSERT_TRUE(writeFileBytes(lib + "/0stop/a.m4a", std::vector<unsigned char>(box.begin(), box.end())));
    const auto untouched = readFileBytes(lib + "/A/one.mp3");
    ASSERT_TRUE(writeFileBytes(lib + "/0stop/b.mp3", untouched));
    std::string deep = "lib/deep";
    fs::create_directories(work.file(deep));
    // 22 levels of 200 bytes: past PATH_MAX, made one level at a time from the one above.
    const char* const mkdeep =
        "import os, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
        "for i in range(22):\n"
        "    os.mkdir('d' * 200, dir_fd=fd)\n"
        "    fd = os.open('d' * 200, os.O_RDONLY, dir_fd=fd)\n";
    const RunResult madeDeep = runProgram("/usr/bin/python3", {"-c", mkdeep, work.file(deep)});
    ASSERT_EQ(madeDeep.status, 0) << madeDeep.err;
    const bool root = geteuid() == 0;
    if (!root) {
        ASSERT_TRUE(writeFileBytes(lib + "/B/locked.mp3", readFileBytes(lib + "/B/x.data")));
        chmod((lib + "/B/locked.mp3").c_str(), 0);
        fs::create_directories(lib + "/closed");
        chmod((lib + "/closed").c_str(), 0);
    }
    const RunResult r = run({"--recursive", "lib"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("lib/0stop/a.m4a is not a valid mp4/m4a file.\n")) << r.out;
    EXPECT_TRUE(readFileBytes(lib + "/0stop/b.mp3") == untouched);
    EXPECT_NE(r.out.find("Can't open lib/B/dangling.mp3 for reading\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": File name too long\n"), std::string::npos) << r.out;
    if (!root) {
        EXPECT_NE(r.out.find("Can't open lib/B/locked.mp3 for reading\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Can't read folder lib/closed: Permission denied\n"), std::string::npos) << r.out;
    }
    for (const std::string& f : allAudio())
        if (!f.ends_with(".m4a")) {
            EXPECT_FALSE(apeValue(readApeItems(work.file(f)), "REPLAYGAIN_TRACK_PEAK").empty()) << f;
        }
    EXPECT_NE(r.err.find("Failed: lib/0stop/a.m4a\nFailed: lib/B/dangling.mp3\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" analysed, 0 up to date"), std::string::npos) << r.err;

    // The same failures as JSON lines: the file's error, the folder's object.
    const RunResult json = run({"-q", "--recursive", "--json", "-s", "s", "lib"});
    EXPECT_EQ(json.status, 1);
    const char* const failures =
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    o = json.loads(line)\n"
        "    if o.get('action') == 'failed':\n"
        "        print(o['type'], o['error'])\n";
    const RunResult told = runProgram("/usr/bin/python3", {"-c", failures}, json.out);
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(told.out.find("file lib/0stop/a.m4a is not a valid mp4/m4a file.\n"), std::string::npos) << told.out;
    EXPECT_NE(told.out.find("file Can't open lib/B/dangling.mp3 for reading\n"), std::string::npos) << told.out;
    EXPECT_NE(told.out.find("folder Can't read folder lib/deep/dddddddd"), std::string::npos) << told.out;
    if (!root) {
        chmod((lib + "/closed").c_str(), 0755);
        chmod((lib + "/B/locked.mp3").c_str(), 0644);
    }
    runProgram("rm", {"-rf", work.file(deep)});
}

}  // namespace

// The summary counts files as files: one checked is counted as checked, a
// folder that cannot be read beside it is no failed file.
TEST(LibrarySummary, CountsACheckedFileAndAnUnreadableFolderApart) {
    TempDir work;
    chmod(work.path().c_str(), 0755);
    fs::create_directories(work.file("lib/a"));
    fs::create_directories(work.file("lib/b"));
    const std::string a = driver_test::shortMp3(work, "lib/a/t.mp3");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(runQuelmor({"-q", "lib/a/t.mp3"}, {}, work.path()).status, 0);
    ASSERT_TRUE(writeFileBytes(work.file("lib/b/u.mp3"), readFileBytes(a)));
    chmod(work.file("lib").c_str(), 0755);
    chmod(work.file("lib/a").c_str(), 0755);
    chmod(a.c_str(), 0644);
    chmod(work.file("lib/b").c_str(), 0);
    const RunResult r = fault_run::runLimited({"-s", "c", "--recursive", "lib"}, work.path(), {.unprivileged = true});
    chmod(work.file("lib/b").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.ends_with("Summary: 1 files: 0 analysed, 0 up to date (stored results reused), 0 changed, 1 "
                        "checked, 0 not audio (passed over), 0 failed; 1 folders or lists could not be read\n"
                        "Failed: lib/b\n"))
        << r.err;
}
