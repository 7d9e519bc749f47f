// What a user, another program or another local user can leave beside a
// file whose change was killed half-way, and what the next run then does.
// A journal is obeyed only when it is exactly the journal of the file it
// lies beside; every other one is left where it is, said, and the file is
// left alone with status 1. A change whose journal cannot be made is not
// made at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string journalOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    char name[64];
    std::snprintf(name, sizeof name, "/.quelmor-journal-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return fs::path(path).parent_path().string() + name;
}

void copyFile(const std::string& from, const std::string& to) { ASSERT_TRUE(writeFileBytes(to, readFileBytes(from))); }

class JournalAttack : public testing::Test {
protected:
    ScratchDir root;
    std::string base = fs::path(root.file("x")).parent_path().string();
    std::string dir = root.file("lib"), work = root.file("work");
    std::string a = dir + "/a.mp3", other = root.file("other.mp3");
    Bytes original, otherBytes;
    long long firstWrite = 0, renameCall = 0;  // changing calls of `-g 2 -c` and of `-t -g 2 -c`

    void SetUp() override {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        Mp3Spec s;
        s.seconds = 1.0;
        ASSERT_FALSE(makeMp3(base, "fixture.mp3", s).empty());
        s.mode = ChannelMode::Mono;
        s.seconds = 1.5;
        ASSERT_FALSE(makeMp3(base, "other.mp3", s).empty());
        original = readFileBytes(root.file("fixture.mp3"));
        otherBytes = readFileBytes(other);
        fresh();
        const Traced inPlace = traceQuelmor({"-g", "2", "-c", "a.mp3"}, dir, 0, true, true);
        if (!inPlace.noPtrace.empty()) GTEST_SKIP() << inPlace.noPtrace;
        const Traced copy = traceQuelmor({"-t", "-g", "2", "-c", "a.mp3"}, dir, 0, true, true);
        for (size_t j = 0; j < inPlace.changes.size() && !firstWrite; ++j)
            if (contains(inPlace.changes[j], "write") && contains(inPlace.changes[j], "/a.mp3")) firstWrite = j + 1;
        for (size_t j = 0; j < copy.changes.size() && !renameCall; ++j)
            if (contains(copy.changes[j], "rename")) renameCall = j + 1;
        ASSERT_GT(firstWrite, 0);
        ASSERT_GT(renameCall, 0);
    }
    void fresh() {
        for (const std::string& n : namesIn(dir)) fs::remove(dir + "/" + n);
        copyFile(root.file("fixture.mp3"), a);
    }
    // `-g 2 -c` killed after its first writes into the file: the file partly
    // changed, its journal beside it.
    void interrupted() {
        fresh();
        const Traced t = traceQuelmor({"-g", "2", "-c", "a.mp3"}, dir, firstWrite + 1, true);
        ASSERT_FALSE(t.killed.empty());
        ASSERT_FALSE(readFileBytes(a) == original);
        ASSERT_TRUE(fs::exists(journalOf(a)));
    }
    RunResult check(const std::string& name, const std::string& cwd = {}) {
        return runQuelmor({"-s", "c", name}, {}, cwd.empty() ? dir : cwd);
    }
    void expectMismatch(const RunResult& r, const std::string& name) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, name + " has a journal that does not match it; nothing was changed\n"))
            << r.out << r.err;
    }
};

// The attack table: each planted or stale journal, the run that meets it,
// and the state it must leave.
TEST_F(JournalAttack, AJournalIsObeyedOnlyByItsOwnFile) {
    // A state of the folder after the kill, the name the next run is given,
    // and what must be true after it.
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string name;
        std::function<void(const RunResult&)> expect;
    };
    Bytes killed;
    std::string journal;
    const Case cases[] = {
        {"another file moved to the name",
         [&] {
             fs::rename(a, dir + "/a-old.mp3");
             copyFile(other, a);
         },
         "a.mp3",
         [&](const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_TRUE(readFileBytes(a) == otherBytes);
             // The file that was moved away keeps its journal and is taken back.
             const RunResult old = check("a-old.mp3");
             EXPECT_EQ(old.status, 0) << old.out << old.err;
             EXPECT_TRUE(contains(old.err, "a-old.mp3: an interrupted change was taken back")) << old.err;
             EXPECT_TRUE(readFileBytes(dir + "/a-old.mp3") == original);
             EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a-old.mp3", "a.mp3"}));
         }},
        {"the journal copied beside another file",
         [&] {
             copyFile(other, dir + "/b.mp3");
             copyFile(journal, journalOf(dir + "/b.mp3"));
             chmod(journalOf(dir + "/b.mp3").c_str(), 0600);
         },
         "b.mp3",
         [&](const RunResult& r) {
             expectMismatch(r, "b.mp3");
             EXPECT_TRUE(readFileBytes(dir + "/b.mp3") == otherBytes);
             EXPECT_TRUE(fs::exists(journalOf(dir + "/b.mp3"))) << "the journal must be left where it is";
         }},
        {"an edit by another tool moved the audio",
         [&] {
             const RunResult m = runProgram("/usr/bin/python3", {"-c",
                                                                 "import sys\n"
                                                                 "from mutagen.id3 import ID3, TIT2\n"
                                                                 "t = ID3()\n"
                                                                 "t.add(TIT2(encoding=3, text='New title'))\n"
                                                                 "t.save(sys.argv[1])\n",
                                                                 a});
             ASSERT_EQ(m.status, 0) << m.err;
             killed = readFileBytes(a);
         },
         "a.mp3",
         [&](const RunResult& r) {
             expectMismatch(r, "a.mp3");
             EXPECT_TRUE(readFileBytes(a) == killed) << "the edited file must be left as it is";
             EXPECT_TRUE(fs::exists(journalOf(a)));
         }},
        {"a hand-made journal: original length 0",
         [&] {
             Bytes j = readFileBytes(journal);
             for (int i = 0; i < 8; ++i) j[28 + size_t(i)] = 0;
             uint64_t h = 1469598103934665603ull;  // the header's checksum made right
             const size_t nameLen = j[52];
             for (size_t i = 0; i < 56 + nameLen; ++i) h = (h ^ j[i]) * 1099511628211ull;
             for (int i = 0; i < 8; ++i) j[56 + nameLen + size_t(i)] = static_cast<unsigned char>(h >> (8 * i));
             ASSERT_TRUE(writeFileBytes(journal, j));
         },
         "a.mp3",
         [&](const RunResult& r) {
             expectMismatch(r, "a.mp3");
             EXPECT_TRUE(readFileBytes(a) == killed);
         }},
        {"a journal writable by others", [&] { chmod(journal.c_str(), 0666); }, "a.mp3",
         [&](const RunResult& r) {
             expectMismatch(r, "a.mp3");
             EXPECT_TRUE(readFileBytes(a) == killed);
         }},
        {"a link of the file in the same folder", [&] { fs::create_hard_link(a, dir + "/b.mp3"); }, "b.mp3",
         [&](const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_TRUE(contains(r.err, "b.mp3: an interrupted change was taken back")) << r.err;
             EXPECT_TRUE(readFileBytes(a) == original);
             EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a.mp3", "b.mp3"}));
         }},
        {"the next run started in another folder", [] {},
         "",  // a's absolute path, from `work`
         [&](const RunResult& r) {
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_TRUE(readFileBytes(a) == original);
             EXPECT_EQ(namesIn(dir), std::vector<std::string>{"a.mp3"});
             EXPECT_TRUE(namesIn(work).empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        interrupted();
        killed = readFileBytes(a);
        journal = journalOf(a);
        c.plant();
        if (HasFatalFailure()) return;
        const RunResult r = c.name.empty() ? check(a, work) : check(c.name);
        c.expect(r);
    }
}

// A journal that another local user put in a shared (sticky, world-writable)
// folder is never obeyed by the owner's run, even one that is exactly the
// journal the kill left.
TEST_F(JournalAttack, AnotherUsersJournalIsNeverObeyed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
    if (runProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status != 0)
        GTEST_SKIP() << "setpriv cannot switch to user nobody";
    chmod(base.c_str(), 0755);
    chmod(dir.c_str(), 01777);
    interrupted();
    const Bytes killed = readFileBytes(a);
    const std::string journal = journalOf(a);
    const std::string kept = root.file("kept-journal");
    fs::rename(journal, kept);
    chmod(kept.c_str(), 0644);
    const RunResult planted =
        runProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "cp", kept, journal});
    ASSERT_EQ(planted.status, 0) << planted.err;
    const RunResult r = check("a.mp3");
    expectMismatch(r, "a.mp3");
    EXPECT_TRUE(readFileBytes(a) == killed);
    struct stat st;
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

// A change whose journal cannot be made (a full disk as its first bytes are
// written, a name that appears under it as it is linked) is refused, the
// file untouched and nothing left beside it.
TEST_F(JournalAttack, NoJournalNoChange) {
    struct Case {
        const char* label;
        const char* call;  // the journal's file-changing call that fails
        int error;
        const char* text;
    };
    const Case cases[] = {
        {"full disk", "pwrite64 fd", ENOSPC, "No space left on device"},
        {"a name planted at the journal's", "linkat", EEXIST, "File exists"},
        {"an I/O error", "pwrite64 fd", EIO, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        const Traced list = traceQuelmor({"-g", "2", "-c", "a.mp3"}, dir, 0, true, true);
        long long at = 0;
        for (size_t j = 0; j < list.changes.size() && !at; ++j)
            if (contains(list.changes[j], c.call)) at = j + 1;
        ASSERT_GT(at, 0);
        fresh();
        const Traced t = traceQuelmor({"-g", "2", "-c", "a.mp3"}, dir, 0, true, false,
                                      {"--fail", std::to_string(at), std::to_string(c.error)});
        EXPECT_EQ(t.status, 1) << t.out << t.err;
        EXPECT_TRUE(contains(t.out, std::string("Can't change a.mp3: its rollback journal cannot be made (") + c.text +
                                        "); the file was not changed\n"))
            << t.out;
        EXPECT_TRUE(readFileBytes(a) == original);
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"a.mp3"});
    }
}

// A change through a copy killed just before the rename, then a run started
// in another folder that names the file by its full path: the copy goes and
// nothing is left behind, wherever the runs started.
TEST_F(JournalAttack, ACopyIsRemovedFromAnyWorkingFolder) {
    fresh();
    const Traced t = traceQuelmor({"-t", "-g", "2", "-c", "a.mp3"}, dir, renameCall, true);
    ASSERT_FALSE(t.killed.empty());
    ASSERT_EQ(namesIn(dir).size(), 4u) << joined(namesIn(dir));  // the file, the copy, the journal under two names
    const RunResult r = check(a, work);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the unfinished copy of an interrupted change was removed")) << r.err;
    EXPECT_TRUE(readFileBytes(a) == original);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"a.mp3"});
    EXPECT_TRUE(namesIn(work).empty());
}

}  // namespace
