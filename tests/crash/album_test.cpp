// Albums all or nothing: `-a -c` over four files killed at points of the
// album change, then the next run that names any file of the album (the
// album change again, or `-s c` of one file). The album must then be whole:
// every file changed by the album steps or none, each record describing
// its own audio (no file left storing the album figure of a change it never
// had), and a further run writing nothing. And the plans that are not to be
// obeyed: left alone and reported, with the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

const std::vector<std::string> kNames{"a.mp3", "b.mp3", "c.mp3", "d.mp3"};

// One row of `-o` output: the file's name, then its columns as numbers (NaN for "NA").
std::map<std::string, std::vector<double>> rows(const std::string& out) {
    std::map<std::string, std::vector<double>> r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string cell, name;
        std::getline(l, name, '\t');
        std::vector<double> v;
        while (std::getline(l, cell, '\t')) v.push_back(cell == "NA" ? NAN : std::atof(cell.c_str()));
        r[name] = v;
    }
    return r;
}

class AlbumPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixDir = root.file("fixture");
        fs::create_directories(fixDir);
        for (size_t i = 0; i < kNames.size(); ++i) {
            Mp3Spec s;
            s.seconds = 1.0;
            s.amplitude = 0.05 + 0.04 * double(i);
            ASSERT_FALSE(makeMp3(fixDir, kNames[i], s).empty());
            fixture.push_back(fixDir + "/" + kNames[i]);
            original.push_back(readFileBytes(fixture.back()));
        }
        const std::string countDir = root.file("count");
        freshCopies(countDir, fixture);
        count = traceQuelmor(album(), countDir, 0, true, true);
        if (!count.noPtrace.empty()) GTEST_SKIP() << "ptrace is not permitted here: " << count.noPtrace;
        ASSERT_EQ(count.status, 0) << count.err;
        for (size_t i = 0; i < kNames.size(); ++i) {
            steps.push_back(undoRecord(countDir + "/" + kNames[i], false));
            ASSERT_NE(steps[i], "") << kNames[i] << ": the album change changes nothing";
        }
    }

    static std::vector<std::string> album(std::vector<std::string> lead = {"-a", "-c"}) {
        lead.insert(lead.end(), kNames.begin(), kNames.end());
        return lead;
    }

    // The file-changing call (counted as killat --changing counts) that
    // first matches `what` in the traced run's list, 0 when none does.
    // The first file-changing call that names every part of `what` (parts
    // split by '|'); "journal K": the one that gives the K-th file's journal
    // its name (it is named for the file's inode, which each fresh copy
    // changes).
    long long callOf(const std::string& what) const {
        int journals = what.rfind("journal ", 0) == 0 ? std::stoi(what.substr(8)) : 0;
        const std::string pattern = journals ? " linkat |.quelmor-journal-" : what;
        for (size_t c = 0; c < count.changes.size(); ++c) {
            bool all = true;
            for (size_t from = 0; all && from <= pattern.size();) {
                const size_t bar = std::min(pattern.find('|', from), pattern.size());
                all = count.changes[c].find(pattern.substr(from, bar - from)) != std::string::npos;
                from = bar + 1;
            }
            if (all && (!journals || --journals == 0)) return static_cast<long long>(c) + 1;
        }
        return 0;
    }

    // The album in `dir` is whole: no names but its files, each file's
    // audio as before with no change recorded or as changed by the album
    // steps, all alike, and each stored figure that of its own audio.
    // `changed` tells which the album came to.
    void expectWhole(const std::string& dir, bool& changed) const {
        EXPECT_EQ(namesIn(dir), kNames);
        int asBefore = 0;
        for (size_t i = 0; i < kNames.size(); ++i) {
            const std::string path = dir + "/" + kNames[i];
            const std::string undo = undoRecord(path, false);
            const Bytes now = readFileBytes(path);
            const bool audioAsBefore =
                now.size() >= original[i].size() && std::equal(original[i].begin(), original[i].end(), now.begin());
            if (undo == "" || undo == "0,0") {
                EXPECT_TRUE(audioAsBefore) << kNames[i] << ": audio changed with no change recorded";
                ++asBefore;
            } else {
                EXPECT_EQ(undo, steps[i]) << kNames[i];
                EXPECT_FALSE(audioAsBefore) << kNames[i] << ": a change recorded that its audio lacks";
            }
        }
        EXPECT_TRUE(asBefore == 0 || asBefore == int(kNames.size())) << asBefore << " of the files as before";
        changed = asBefore == 0;

        // The stored figures against a fresh measurement of the files as they are.
        const RunResult stored = runQuelmor({"-s", "c", "-o", kNames[0], kNames[1], kNames[2], kNames[3]}, {}, dir);
        const RunResult fresh = runQuelmor(album({"-s", "s", "-o"}), {}, dir);
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        const auto s = rows(stored.out), f = rows(fresh.out);
        ASSERT_TRUE(f.count("\"Album\""));
        const double albumDb = f.at("\"Album\"")[1];
        for (const std::string& n : kNames) {
            ASSERT_TRUE(s.count(n) && f.count(n)) << stored.out << fresh.out;
            const std::vector<double>& r = s.at(n);
            if (!std::isnan(r[1])) {
                EXPECT_NEAR(r[1], f.at(n)[1], 0.05) << n << ": its track figure";
            }
            if (!std::isnan(r[6])) {
                EXPECT_NEAR(r[6], albumDb, 0.05) << n << ": its album figure";
            }
        }
    }

    // Runs `args` in dir and tells whether it left every byte as it was.
    bool writesNothing(const std::vector<std::string>& args, const std::string& dir) const {
        std::vector<Bytes> before;
        for (const std::string& n : kNames) before.push_back(readFileBytes(dir + "/" + n));
        const RunResult r = runQuelmor(args, {}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (size_t i = 0; i < kNames.size(); ++i)
            if (readFileBytes(dir + "/" + kNames[i]) != before[i]) return false;
        return namesIn(dir) == kNames;
    }

    ScratchDir root;
    std::string fixDir;
    std::vector<std::string> fixture, steps;  // steps: the undo record of the whole change
    std::vector<Bytes> original;
    Traced count;
};

TEST_F(AlbumPlanTest, AKilledAlbumChangeIsWholeAfterTheNextRunThatNamesAnyFile) {
    struct Kill {
        const char* at;     // the first file-changing call that names this
        const char* where;  // for messages
    };
    const Kill kills[] = {
        {"/.a.mp3.quelmor-album", "as the plan is written"},
        {".c.mp3.quelmor-album", "before the plan's third copy"},
        {"journal 2", "after the first file was changed"},
        {"journal 3", "after two files were changed"},
        {"/d.mp3", "while the last file is written"},
        {" unlinkat |quelmor-album", "after every file was changed"},
    };
    struct Next {
        std::vector<std::string> args;
        bool completes;  // the album is changed after it (else: as before)
    };
    const Next nexts[] = {
        {album(), true},
        {{"-s", "c", "c.mp3"}, false},
        {{"-s", "c", "a.mp3"}, false},
    };
    const std::string dir = root.file("kill");
    for (const Kill& k : kills) {
        const long long at = callOf(k.at);
        ASSERT_GT(at, 0) << k.at;
        for (const Next& next : nexts) {
            SCOPED_TRACE(std::string("killed ") + k.where + ", then " + joined(next.args));
            freshCopies(dir, fixture);
            const Traced t = traceQuelmor(album(), dir, at, true);
            ASSERT_FALSE(t.killed.empty());
            const RunResult r = runQuelmor(next.args, {}, dir);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            bool changed = false;
            expectWhole(dir, changed);
            // A kill once every file was changed leaves a whole album: only its plan goes.
            const bool all = std::string(k.at) == " unlinkat |quelmor-album";
            EXPECT_EQ(changed, next.completes || all);
            if (changed && !next.completes) {
                EXPECT_EQ(r.err.find("taken back"), std::string::npos) << r.err;
            }
            // The album change brings the album to the same result from either state, and once.
            const RunResult again = runQuelmor(album(), {}, dir);
            EXPECT_EQ(again.status, 0) << again.err;
            expectWhole(dir, changed);
            EXPECT_TRUE(changed);
            EXPECT_TRUE(writesNothing(album(), dir));
        }
    }
}

TEST_F(AlbumPlanTest, AFolderMovedAfterTheKillKeepsItsPlan) {
    const std::string dir = root.file("kill"), moved = root.file("moved");
    freshCopies(dir, fixture);
    ASSERT_FALSE(traceQuelmor(album(), dir, callOf("journal 3"), true).killed.empty());
    fs::rename(dir, moved);
    const RunResult r = runQuelmor({"-s", "c", moved + "/d.mp3"}, {}, root.file(""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("b.mp3: an unfinished album change was taken back; the file is as it was before it"),
              std::string::npos)
        << r.err;
    bool changed = true;
    expectWhole(moved, changed);
    EXPECT_FALSE(changed);
}

// Plans that are not to be obeyed, beside c.mp3 of an album killed after
// two of its files were changed: c.mp3's run changes nothing, says why
// with status 1 and leaves the plan copy where it is.
TEST_F(AlbumPlanTest, APlanNotToBeTrustedIsLeftAloneAndReported) {
    struct Case {
        const char* name;
        std::function<void(const std::string& copy, const std::string& dir)> plant;
        const char* told;
    };
    const std::string other = root.file("other");
    const Case cases[] = {
        {"not a plan",
         [](const std::string& copy, const std::string&) {
             writeFileBytes(copy, {'x', '\n'});
         },
         "c.mp3 has an album plan beside it that is not to be trusted (it is not an album plan); nothing was changed"},
        {"a changed byte",
         [](const std::string& copy, const std::string&) {
             Bytes b = readFileBytes(copy);
             b[b.size() / 2] ^= 1;
             writeFileBytes(copy, b);
         },
         "c.mp3 has an album plan beside it that is not to be trusted (it is not an album plan); nothing was changed"},
        {"writable by others", [](const std::string& copy, const std::string&) { chmod(copy.c_str(), 0622); },
         "c.mp3 has an album plan beside it that is not to be trusted (others may write it); nothing was changed"},
        {"a link",
         [](const std::string& copy, const std::string& dir) {
             fs::rename(copy, dir + "/elsewhere");
             fs::create_symlink(dir + "/elsewhere", copy);
         },
         "c.mp3 has an album plan beside it that is not to be trusted (it is not a regular file); nothing was "
         "changed"},
        {"a folder",
         [](const std::string& copy, const std::string&) {
             fs::remove(copy);
             fs::create_directory(copy);
         },
         "c.mp3 has an album plan beside it that is not to be trusted (it is not a regular file); nothing was "
         "changed"},
        {"another file's plan",
         [](const std::string& copy, const std::string& dir) {
             fs::copy_file(dir + "/.a.mp3.quelmor-album", copy, fs::copy_options::overwrite_existing);
         },
         nullptr},
        {"the plan of another folder",
         [&other](const std::string& copy, const std::string&) {
             fs::copy_file(other + "/.c.mp3.quelmor-album", copy, fs::copy_options::overwrite_existing);
         },
         "c.mp3 has an album plan beside it that does not match it; nothing was changed"},
        {"another user's",
         [](const std::string& copy, const std::string&) {
             if (chown(copy.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "not root: no file of another user";
         },
         "c.mp3 has an album plan beside it that is not to be trusted (it belongs to another user); nothing was "
         "changed"},
    };
    freshCopies(other, fixture);
    ASSERT_FALSE(traceQuelmor(album(), other, callOf("journal 3"), true).killed.empty());
    const std::string dir = root.file("kill");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCopies(dir, fixture);
        ASSERT_FALSE(traceQuelmor(album(), dir, callOf("journal 3"), true).killed.empty());
        const std::string copy = dir + "/.c.mp3.quelmor-album";
        c.plant(copy, dir);
        if (::testing::Test::IsSkipped()) return;
        const Bytes before = readFileBytes(dir + "/c.mp3");
        const std::vector<std::string> namesBefore = namesIn(dir);
        const RunResult r = runQuelmor({"-s", "c", "c.mp3"}, {}, dir);
        if (!c.told) {
            // A.mp3's own plan lists c.mp3 too: it is carried out.
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(namesIn(dir), kNames);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out << r.err;
        EXPECT_EQ(readFileBytes(dir + "/c.mp3"), before);
        EXPECT_EQ(namesIn(dir), namesBefore);
        EXPECT_EQ(r.out.find("Recommended"), std::string::npos) << "a file left alone was checked";
    }
}

// A plan copy that a kill left empty as it was made is removed by the next run.
TEST_F(AlbumPlanTest, AnEmptyPlanCopyGoes) {
    const std::string dir = root.file("kill");
    freshCopies(dir, fixture);
    ASSERT_FALSE(traceQuelmor(album(), dir, callOf(".b.mp3.quelmor-album") + 1, true).killed.empty());
    ASSERT_EQ(fs::file_size(dir + "/.b.mp3.quelmor-album"), 0u);
    const RunResult r = runQuelmor({"-s", "c", "b.mp3"}, {}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(namesIn(dir), kNames);
}

}  // namespace
