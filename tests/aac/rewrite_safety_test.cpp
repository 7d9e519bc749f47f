// The rewrite that replaces an MP4 file, seen from outside the program: no
// name another user can plant (a link at a temporary name, the old
// "tmp<n>.mp4" names) redirects a write, no temporary file is ever opened by
// name, the rewrite is synced before its rename and the folder after it, and
// a run killed at any system call leaves the old file or the whole new one,
// with nothing beside it once the next run has looked at the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>

#include "aac_test_util.h"
#include "base/journal.h"  // where the journal lies
#include "support/run.h"

using namespace aactest;

namespace {

bool straceWorks() { return runProgram("strace", {"-f", "-qq", "-o", "/dev/null", "true"}).status == 0; }

// strace's options before the program: quiet, following children, the log
// to `log`; a sanitizer build's leak check does not work under a tracer.
std::vector<std::string> traced(const std::string& log, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-f", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0"};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back(quelmorPath());
    return a;
}

// One line of an strace log: the call's name, its arguments and its result.
struct Call {
    std::string name, args, result;
};

// "PID NAME(ARGS) = RESULT ..." lines; others (signals, exits) are skipped.
std::vector<Call> readLog(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        const size_t name = l.find_first_not_of("0123456789 ");
        const size_t open = l.find('(', name);
        const size_t eq = l.rfind(" = ");
        if (name == std::string::npos || open == std::string::npos || eq == std::string::npos || eq < open) continue;
        const size_t close = l.find_last_not_of(' ', eq);  // the results are aligned with spaces
        if (l[close] != ')') continue;
        const size_t end = l.find(' ', eq + 3);
        calls.push_back({l.substr(name, open - name), l.substr(open + 1, close - open - 1),
                         l.substr(eq + 3, end == std::string::npos ? std::string::npos : end - eq - 3)});
    }
    return calls;
}

// The first quoted argument that starts with `prefix`, without its quotes.
std::string quotedArg(const std::string& args, const std::string& prefix) {
    const size_t at = args.find("\"" + prefix);
    if (at == std::string::npos) return "";
    const size_t end = args.find('"', at + 1);
    return end == std::string::npos ? "" : args.substr(at + 1, end - at - 1);
}

std::string audioPackets(const std::string& path) {
    return sh("ffmpeg -v error -i " + q(path) + " -map 0:a -c copy -f md5 - 2>/dev/null").out;
}

class RewriteSafety : public testing::Test {
protected:
    void SetUp() override {
        M4aSpec s;
        s.seconds = 0.5;
        source = cachedM4a(s);
        ASSERT_FALSE(source.empty());
        path = copyOf(source, dir.file("s.m4a"));
        original = bytesOf(path);
    }
    // The file as a whole change by one step leaves it.
    void expectChanged() {
        EXPECT_EQ(typeList(path), "ftyp moov mdat");
        EXPECT_EQ(mutagenItem(path, "replaygain_undo"), "-1,-1");
        EXPECT_EQ(audioPackets(path), changedPackets());
    }
    const std::string& changedPackets() {
        if (changed.empty()) {
            TempDir other;
            const std::string p = copyOf(source, other.file("s.m4a"));
            EXPECT_EQ(runQuelmor({"-q", "-g", "1", p}).status, 0);
            changed = audioPackets(p);
            EXPECT_NE(changed, audioPackets(source));
        }
        return changed;
    }

    TempDir dir, logs;
    std::string source, path, changed;
    std::vector<uint8_t> original;
};

// Links planted at every name a temporary file of the run could have had
// under the old naming (tmp<n>.mp4 from the process id on, in the working
// folder) and at the journal's name, all leading to a victim file.
TEST_F(RewriteSafety, PlantedLinksRedirectNoWrite) {
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};
    struct Case {
        const char* label;
        bool journalLink;  // also a link at the journal's name: the change is refused
    };
    const Case cases[] = {{"links at tmp<n>.mp4", false}, {"and at the journal's name", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeBytes(victim, victimBytes);
        writeBytes(path, original);
        std::ifstream lastPid("/proc/sys/kernel/ns_last_pid");
        long last = 0;
        lastPid >> last;
        ASSERT_GT(last, 0);
        std::vector<std::string> links;
        for (long n = last + 1; n <= last + 2000; ++n) links.push_back(dir.file("tmp" + std::to_string(n) + ".mp4"));
        if (c.journalLink) {
            const int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            links.push_back(RollbackJournal::pathFor(path, fd));
            close(fd);
        }
        for (const auto& l : links) ASSERT_EQ(symlink(victim.c_str(), l.c_str()), 0) << l;

        const RunResult r = runQuelmor({"-q", "-g", "1", "s.m4a"}, {}, dir.path());
        EXPECT_EQ(bytesOf(victim), victimBytes);
        for (const auto& l : links) {
            struct stat st;
            ASSERT_EQ(lstat(l.c_str(), &st), 0) << l;
            ASSERT_TRUE(S_ISLNK(st.st_mode)) << l;
            fs::remove(l);
        }
        if (c.journalLink) {
            // Refused when the run finds it, or when the rewrite wants it.
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(r.out.find("s.m4a has a journal that does not match it; nothing was changed") !=
                            std::string::npos ||
                        r.out.find("Error: could not rewrite s.m4a: ") != std::string::npos)
                << r.out << r.err;
            EXPECT_EQ(bytesOf(path), original);
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            expectChanged();
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.m4a"});
    }
}

// The system calls of a change: every file opened for writing beside the
// target is created then (exclusively, or unnamed), the rewrite is never
// opened by name, and it is synced before it takes the file's name, the
// folder after that, and only then is the journal removed.
TEST_F(RewriteSafety, NoTemporaryIsOpenedByNameAndEverythingIsSynced) {
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const std::string log = logs.file("strace.log");
    std::vector<std::string> args = traced(log);
    args.insert(args.end(), {"-q", "-g", "1", path});
    const RunResult r = runProgram("strace", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectChanged();
    const auto calls = readLog(log);
    fs::remove(log);
    ASSERT_FALSE(calls.empty());

    const std::string folder = "\"" + dir.path() + "/";
    std::string copyName, rewriteFd;
    size_t rewriteSynced = 0, renamed = 0, folderSynced = 0, journalGone = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const bool opens = c.name == "open" || c.name == "openat" || c.name == "creat";
        if (opens && c.args.find("O_TMPFILE") != std::string::npos &&
            c.args.find("\"" + dir.path() + "\"") != std::string::npos)
            rewriteFd = c.result;
        if (opens && c.args.find(folder) != std::string::npos) {
            bool writes = c.name == "creat";
            for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"})
                writes = writes || c.args.find(flag) != std::string::npos;
            const bool target = c.args.find("\"" + path + "\"") != std::string::npos;
            if (writes && !target) {
                EXPECT_NE(c.args.find("O_EXCL"), std::string::npos) << "opened for writing by name: " << c.args;
            }
            if (!copyName.empty()) {
                EXPECT_EQ(c.args.find(copyName), std::string::npos) << "the rewrite opened by name: " << c.args;
            }
        }
        if (c.name == "linkat" && c.args.find(".quelmor-journal-") == std::string::npos) {
            copyName = quotedArg(c.args, dir.path() + "/");
            ASSERT_FALSE(copyName.empty()) << c.args;
        }
        if (c.name == "fsync" && !rewriteFd.empty() && c.args == rewriteFd && !renamed) rewriteSynced = i;
        if ((c.name == "rename" || c.name == "renameat" || c.name == "renameat2") && !copyName.empty() &&
            c.args.find(copyName) != std::string::npos)
            renamed = i;
        if (c.name == "fsync" && renamed && !folderSynced && i > renamed) folderSynced = i;
        if ((c.name == "unlink" || c.name == "unlinkat") && c.args.find(".quelmor-journal") != std::string::npos)
            journalGone = i;
    }
    ASSERT_FALSE(rewriteFd.empty()) << "the rewrite was not made unnamed";
    ASSERT_FALSE(copyName.empty()) << "the rewrite was never named";
    EXPECT_EQ(copyName.find(dir.path() + "/.s.m4a.quelmor-"), 0u) << copyName;
    EXPECT_GT(rewriteSynced, 0u) << "the rewrite was not synced";
    EXPECT_GT(renamed, rewriteSynced) << "the rewrite was renamed before it was synced";
    EXPECT_GT(folderSynced, renamed) << "the folder was not synced after the rename";
    EXPECT_GT(journalGone, folderSynced) << "the journal went before the folder was synced";
}

// A run killed on entry to each system call from the moment the rewrite is
// created: the file is the old one or the whole new one, and once the next
// run (one that only reads the record) has rolled back what was cut short,
// nothing else is in the folder.
TEST_F(RewriteSafety, KilledAtAnyCallLeavesTheOldOrTheWholeNewFile) {
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const std::string log = logs.file("strace.log");
    const std::vector<std::string> change = {"-q", "-g", "1", path};
    std::vector<std::string> args = traced(log);
    args.insert(args.end(), change.begin(), change.end());
    ASSERT_EQ(runProgram("strace", args).status, 0);
    const auto calls = readLog(log);
    fs::remove(log);

    // Each call from the creation of the rewrite on, as the n-th of its name.
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> points;
    bool writing = false;
    for (const Call& c : calls) {
        const int n = ++seen[c.name];
        if (c.args.find("O_TMPFILE") != std::string::npos) writing = true;
        if (writing && c.name != "exit_group") points.emplace_back(c.name, n);
    }
    ASSERT_GT(points.size(), 10u);

    int killed = 0, old = 0, whole = 0, leftBeside = 0;
    for (const auto& [name, n] : points) {
        SCOPED_TRACE(name + " #" + std::to_string(n));
        writeBytes(path, original);
        std::vector<std::string> a =
            traced("/dev/null", {"-e", "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(n)});
        a.insert(a.end(), change.begin(), change.end());
        const RunResult r = runProgram("strace", a);
        if (r.status == 128 + SIGKILL) ++killed;
        if (bytesOf(path) == original) {
            ++old;
        } else {
            ++whole;
            expectChanged();
        }
        if (dir.entries().size() > 1) ++leftBeside;
        const RunResult next = runQuelmor({"-q", "-s", "c", path});
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.m4a"});
    }
    EXPECT_EQ(killed, int(points.size())) << "some runs were not stopped where they were meant to be";
    EXPECT_GT(old, 0);
    EXPECT_GT(whole, 0);
    EXPECT_GT(leftBeside, 0) << "no run was cut short with its journal on disk";
}

}  // namespace
