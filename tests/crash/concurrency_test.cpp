// Runs that meet on one file. Several quelmor processes released at the same
// moment each change the same file by one step: they must take turns, so
// that the file ends changed by all of them, its record counting every step.
// A run that arrives while another is held at any of the calls where its
// change touches the file system waits for it and then changes the file
// the other one left. And one run that names a file twice (under the same name, another path to
// it or a link) works on it once.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

struct Outcome {
    int status = -1;  // kHung: still running at the deadline, then killed
    std::string out, err;
};

constexpr int kHung = -2;
constexpr int kDeadlineSeconds = 120;  // a run that waits forever shows as a failure, not a stuck suite

// Starts `words` in `workdir`, standard output and error to log.out and
// log.err. With a gate, the process waits until the gate's write end closes.
pid_t start(std::vector<std::string> words, const std::string& workdir, const std::string& log,
            const int* gate = nullptr) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out = log + ".out", err = log + ".err";
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || chdir(workdir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (gate) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(gate[0]);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// True once the process has ended (its status in `status`).
bool ended(pid_t pid, int& status) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return true;
}

// Waits for the process (unless it has ended with `status` already) and
// collects what it wrote.
Outcome finish(pid_t pid, const std::string& log, const int* status = nullptr) {
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
    if (status) r.status = *status;
    while (!status && !ended(pid, r.status)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            r.status = kHung;
            break;
        }
        usleep(1000);
    }
    const Bytes o = readFileBytes(log + ".out"), e = readFileBytes(log + ".err");
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::replace(r.err.begin(), r.err.end(), '\r', '\n');
    return r;
}

std::vector<std::string> quelmorWith(const std::vector<std::string>& args) {
    std::vector<std::string> words{quelmorPath()};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Starts quelmor once for each argument list, all released together once
// every process is waiting, in `workdir`; waits for them all.
std::vector<Outcome> runTogether(const std::vector<std::vector<std::string>>& runs, const std::string& workdir,
                                 const std::string& logDir) {
    int gate[2];
    if (pipe(gate) != 0) return {};
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
        const pid_t pid = start(quelmorWith(runs[i]), workdir, logDir + "/" + std::to_string(i), gate);
        if (pid < 0) break;
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // every process starts now
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < pids.size(); ++i) outcomes.push_back(finish(pids[i], logDir + "/" + std::to_string(i)));
    return outcomes;
}

// The process a tracer started (0 when there is none yet).
pid_t childOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    in >> child;
    return child;
}

// True while the process sleeps in a call that waits for a lock (or for
// time, for a lock taken by polling).
bool waitingForLock(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return false;
    return nr == SYS_flock || nr == SYS_fcntl || nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
}

std::string makeFixture(const std::string& dir, bool mp4) {
    fs::create_directories(dir);
    if (mp4) {
        aactest::M4aSpec s;
        s.seconds = 1.0;
        return aactest::makeM4a(dir, "a", s);
    }
    Mp3Spec s;
    s.seconds = 1.0;
    return makeMp3(dir, "a.mp3", s);
}

struct Meeting {
    const char* name;
    bool mp4;
    std::vector<std::string> options;  // of each run; "-g 1" follows
    int runs;
};

void PrintTo(const Meeting& m, std::ostream* os) { *os << m.name; }

const Meeting kMeetings[] = {
    {"mp3_in_place_2", false, {}, 2},      {"mp3_in_place_8", false, {}, 8}, {"mp3_temp_copy_2", false, {"-t"}, 2},
    {"mp3_temp_copy_8", false, {"-t"}, 8}, {"m4a_2", true, {}, 2},           {"m4a_8", true, {}, 8},
};

constexpr int kMeetingsEach = 3;

class Together : public ::testing::TestWithParam<Meeting> {};

TEST_P(Together, EveryRunsChangeCounts) {
    const Meeting& m = GetParam();
    TempDir root;
    const std::string fixture = makeFixture(root.file("fixture"), m.mp4);
    ASSERT_FALSE(fixture.empty());
    const std::string name = fs::path(fixture).filename().string();

    // What all the steps together must give: one change by their sum.
    const std::string refDir = root.file("reference");
    freshCopies(refDir, {fixture});
    std::vector<std::string> refArgs = m.options;
    refArgs.insert(refArgs.end(), {"-g", std::to_string(m.runs), name});
    const RunResult ref = runQuelmor(refArgs, {}, refDir);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string sum = std::to_string(-m.runs) + "," + std::to_string(-m.runs);
    ASSERT_EQ(undoRecord(refDir + "/" + name, m.mp4), sum);

    // The runs name the file in different ways: the lock is on the file.
    // Which run waits for which differs from one meeting to the next, so
    // there are a few.
    const std::vector<float> want = decodedAudio(refDir + "/" + name, m.mp4);
    ASSERT_FALSE(want.empty());
    const std::string dir = root.file("shared");
    const std::string logs = root.file("logs");
    fs::create_directories(logs);
    for (int meeting = 1; meeting <= kMeetingsEach; ++meeting) {
        SCOPED_TRACE("meeting " + std::to_string(meeting));
        freshCopies(dir, {fixture});
        std::vector<std::vector<std::string>> runs;
        const std::string ways[] = {name, "./" + name, dir + "/" + name};
        for (int i = 0; i < m.runs; ++i) {
            std::vector<std::string> a = m.options;
            a.insert(a.end(), {"-g", "1", ways[i % 3]});
            runs.push_back(a);
        }
        const std::vector<Outcome> outcomes = runTogether(runs, dir, logs);
        ASSERT_EQ(outcomes.size(), runs.size());
        for (size_t i = 0; i < outcomes.size(); ++i)
            EXPECT_EQ(outcomes[i].status, 0) << "run " << i << " (" << joined(runs[i]) << "):\n"
                                             << outcomes[i].out << outcomes[i].err;

        EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});
        const std::string path = dir + "/" + name;
        EXPECT_EQ(undoRecord(path, m.mp4), sum) << "the record lost a step";
        EXPECT_TRUE(decodedAudio(path, m.mp4) == want) << "the audio is not changed by the sum of all steps";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Together, ::testing::ValuesIn(kMeetings),
                         [](const ::testing::TestParamInfo<Meeting>& i) { return std::string(i.param.name); });

// A run that arrives while another one is held on entry to each of the
// calls where its change touches the file system: it must wait for that
// change and then make its own on the file the first one left, whether that
// worked in place or renamed a copy over the file.
struct Arrival {
    const char* name;
    bool mp4;
    std::vector<std::string> first, second;  // options of the held run and of the one that arrives; "-g 1" follows
};

void PrintTo(const Arrival& a, std::ostream* os) { *os << a.name; }

const Arrival kArrivals[] = {
    {"mp3_in_place", false, {}, {}},
    {"mp3_temp_copy", false, {"-t"}, {"-t"}},
    {"mp3_temp_copy_then_in_place", false, {"-t"}, {}},
    {"mp3_in_place_then_temp_copy", false, {}, {"-t"}},
    {"m4a", true, {}, {}},
};

class Arrives : public ::testing::TestWithParam<Arrival> {};

TEST_P(Arrives, WhileAnotherIsHeldAtAnyFileChangingCall) {
    const Arrival& a = GetParam();
    TempDir root;
    const std::string fixture = makeFixture(root.file("fixture"), a.mp4);
    ASSERT_FALSE(fixture.empty());
    const std::string name = fs::path(fixture).filename().string();
    std::vector<std::string> firstArgs = a.first, secondArgs = a.second;
    firstArgs.insert(firstArgs.end(), {"-g", "1", name});
    secondArgs.insert(secondArgs.end(), {"-g", "1", "./" + name});

    // The two changes one after the other, in either order.
    std::vector<Bytes> refs;
    for (int order = 0; order < 2; ++order) {
        const std::string refDir = root.file("reference" + std::to_string(order));
        freshCopies(refDir, {fixture});
        for (const auto* args :
             order == 0 ? std::vector{&firstArgs, &secondArgs} : std::vector{&secondArgs, &firstArgs}) {
            const RunResult r = runQuelmor(*args, {}, refDir);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_EQ(undoRecord(refDir + "/" + name, a.mp4), "-2,-2");
        refs.push_back(comparable(refDir + "/" + name, a.mp4));
    }

    const std::string countDir = root.file("count");
    freshCopies(countDir, {fixture});
    const Traced count = traceQuelmor(firstArgs, countDir, 0, false);
    if (!count.noPtrace.empty()) GTEST_SKIP() << "ptrace is not permitted here: " << count.noPtrace;
    ASSERT_EQ(count.status, 0) << count.err;
    ASSERT_GT(count.changing, 0);

    const std::string dir = root.file("shared"), logs = root.file("logs"), report = root.file("held.report");
    fs::create_directories(logs);
    int failures = 0, waited = 0;
    for (long long j = 1; j <= count.changing; ++j) {
        freshCopies(dir, {fixture});
        std::error_code ec;
        fs::remove(report, ec);
        const std::vector<std::string> held{KILLAT_BIN, "--changing", "--pause", std::to_string(j),
                                            "--report", report,       "--",      quelmorPath()};
        std::vector<std::string> heldWords = held;
        heldWords.insert(heldWords.end(), firstArgs.begin(), firstArgs.end());
        const pid_t first = start(heldWords, dir, logs + "/first");
        ASSERT_GT(first, 0);
        // Until the first run is held (or has ended: the call was not reached).
        std::string where;
        int firstStatus = 0;
        bool firstEnded = false;
        for (;;) {
            std::ifstream in(report);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("paused ", 0) == 0) where = line.substr(7);
            if (!where.empty()) break;
            if ((firstEnded = ended(first, firstStatus))) break;
            usleep(1000);
        }
        const pid_t second = start(quelmorWith(secondArgs), dir, logs + "/second");
        ASSERT_GT(second, 0);
        // Until the second run waits for the first (or has ended).
        int secondStatus = 0, seenWaiting = 0;
        bool secondEnded = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
        while (seenWaiting < 2 && std::chrono::steady_clock::now() < deadline) {
            if ((secondEnded = ended(second, secondStatus))) break;
            seenWaiting = waitingForLock(second) ? seenWaiting + 1 : 0;
            usleep(2000);
        }
        waited += seenWaiting >= 2;
        if (!firstEnded) kill(first, SIGUSR1);
        const Outcome one = finish(first, logs + "/first", firstEnded ? &firstStatus : nullptr);
        const Outcome two = finish(second, logs + "/second", secondEnded ? &secondStatus : nullptr);

        std::vector<std::string> problems;
        if (one.status != 0)
            problems.push_back("the held run exited " + std::to_string(one.status) + ":\n" + one.out + one.err);
        if (two.status != 0)
            problems.push_back("the arriving run exited " + std::to_string(two.status) + ":\n" + two.out + two.err);
        const std::vector<std::string> left = namesIn(dir);
        if (left != std::vector<std::string>{name}) problems.push_back("the folder holds: " + joined(left));
        const Bytes now = comparable(dir + "/" + name, a.mp4);
        if (now != refs[0] && now != refs[1])
            problems.push_back("the file is not changed by both runs (" + firstDifference(now, refs[0]) +
                               "); the record says " + undoRecord(dir + "/" + name, a.mp4));
        if (!problems.empty() && ++failures <= 6) {
            std::string text;
            for (const auto& p : problems) text += "\n  " + p;
            ADD_FAILURE() << a.name << ": the second run arrived while the first was held at file-changing call " << j
                          << " (" << (where.empty() ? "not reached" : where) << "):" << text;
        }
    }
    EXPECT_EQ(failures, 0) << a.name << ": " << failures << " of " << count.changing << " arrivals went wrong";
    RecordProperty("arrivals", static_cast<int>(count.changing));
    RecordProperty("failures", failures);
    std::printf("[ arrives  ] %s: %lld arrivals (%d seen waiting), %d failures\n", a.name, count.changing, waited,
                failures);
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Runs, Arrives, ::testing::ValuesIn(kArrivals),
                         [](const ::testing::TestParamInfo<Arrival>& i) { return std::string(i.param.name); });

// A run that renamed its copy over the file is not done until it has
// removed its journal. A run that arrives then and changes the new file in
// place must still be protected by its own journal when the first one
// finishes: killed half-way, the next run takes its change back.
struct Handover {
    const char* name;
    bool mp4;
    std::vector<std::string> first;  // the change through a copy, held before it removes its journal
};

void PrintTo(const Handover& h, std::ostream* os) { *os << h.name; }

const Handover kHandovers[] = {
    {"mp3_temp_copy", false, {"-t", "-g", "1"}},
    {"m4a", true, {"-g", "1"}},
};

// True once the report of a held run says it is held, or the run has ended.
bool heldOrEnded(pid_t tracer, const std::string& report, int& status, bool& hasEnded) {
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("paused ") != std::string::npos) return true;
    return hasEnded = ended(tracer, status);
}

class HandsOver : public ::testing::TestWithParam<Handover> {
protected:
    void SetUp() override {
        const Handover& h = GetParam();
        fixture = makeFixture(root.file("fixture"), h.mp4);
        ASSERT_FALSE(fixture.empty());
        name = fs::path(fixture).filename().string();
        firstArgs = h.first;
        firstArgs.push_back(name);
        secondArgs = {"-g", "1", "./" + name};

        // After the first change, and after both; and the calls of both.
        const std::string afterFirst = root.file("after-first");
        freshCopies(afterFirst, {fixture});
        first = traceQuelmor(firstArgs, afterFirst, 0, false, true);
        if (!first.noPtrace.empty()) GTEST_SKIP() << "ptrace is not permitted here: " << first.noPtrace;
        ASSERT_EQ(first.status, 0) << first.err;
        firstDone = comparable(afterFirst + "/" + name, h.mp4);
        const std::string afterBoth = root.file("after-both");
        freshCopies(afterBoth, {afterFirst + "/" + name});
        second = traceQuelmor(secondArgs, afterBoth, 0, false, true);
        ASSERT_EQ(second.status, 0) << second.err;
        bothDone = comparable(afterBoth + "/" + name, h.mp4);
        for (size_t c = 0; c < first.changes.size(); ++c)
            if (first.changes[c].find("unlink") != std::string::npos &&
                first.changes[c].find("quelmor-journal") != std::string::npos)
                removal = static_cast<long long>(c) + 1;
        ASSERT_GT(removal, 0) << "the first run removes no journal";
        fs::create_directories(logs);
    }

    // Starts the first run on a fresh copy in `dir` and holds it on entry to
    // its journal's removal; 0 with a test failure when that does not happen.
    pid_t holdFirst() {
        freshCopies(dir, {fixture});
        std::error_code ec;
        fs::remove(heldReport, ec);
        std::vector<std::string> words{KILLAT_BIN, "--changing", "--pause", std::to_string(removal),
                                       "--report", heldReport,   "--",      quelmorPath()};
        words.insert(words.end(), firstArgs.begin(), firstArgs.end());
        const pid_t held = start(words, dir, logs + "/first");
        int status = 0;
        bool hasEnded = false;
        while (held > 0 && !heldOrEnded(held, heldReport, status, hasEnded)) usleep(1000);
        if (held <= 0 || hasEnded) {
            ADD_FAILURE() << "the first run was not held before it removes its journal";
            return 0;
        }
        return held;
    }

    // Polls until the second run (under the tracer `tracer`) is seen waiting
    // for the lock twice in a row, or is held, or has ended.
    bool secondWaits(pid_t tracer, const std::string& report, int& status, bool& hasEnded) {
        int seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
        while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
            if (!report.empty() ? heldOrEnded(tracer, report, status, hasEnded) : (hasEnded = ended(tracer, status)))
                return false;
            seen = waitingForLock(childOf(tracer)) ? seen + 1 : 0;
            usleep(2000);
        }
        return seen >= 2;
    }

    TempDir root;
    std::string fixture, name;
    std::vector<std::string> firstArgs, secondArgs;
    Traced first, second;
    Bytes firstDone, bothDone;
    long long removal = 0;
    const std::string dir = root.file("shared"), logs = root.file("logs"), heldReport = root.file("held.report");
};

TEST_P(HandsOver, TheNextRunsJournalOutlivesTheFirstRun) {
    const Handover& h = GetParam();
    // One of the second run's writes to the file (in place) or to its copy:
    // the middle one, as the calls the second run may make first (taking
    // back what it finds) move it by a few.
    std::vector<long long> writes;
    for (size_t c = 0; c < second.changes.size(); ++c)
        if (second.changes[c].find("write") != std::string::npos &&
            second.changes[c].find("quelmor-journal") == std::string::npos)
            writes.push_back(static_cast<long long>(c) + 1);
    ASSERT_GE(writes.size(), 4u) << "the second run hardly writes";
    const long long write = writes[writes.size() / 2];

    const pid_t held = holdFirst();
    ASSERT_GT(held, 0);
    // The second run, killed there: either it runs into that while the first
    // is held, or it waits and does once that ends.
    std::vector<std::string> cutWords{KILLAT_BIN, "--changing", "--kill", std::to_string(write), "--"};
    const std::vector<std::string> q = quelmorWith(secondArgs);
    cutWords.insert(cutWords.end(), q.begin(), q.end());
    const pid_t cut = start(cutWords, dir, logs + "/second");
    ASSERT_GT(cut, 0);
    int cutStatus = 0;
    bool cutEnded = false;
    const bool waited = secondWaits(cut, "", cutStatus, cutEnded);
    kill(held, SIGUSR1);
    const Outcome one = finish(held, logs + "/first");
    const Outcome two = finish(cut, logs + "/second", cutEnded ? &cutStatus : nullptr);
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_EQ(two.status, 128 + SIGKILL) << "the second run was not killed:\n" << two.out << two.err;

    const RunResult next = runQuelmor({"-s", "c", name}, {}, dir);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});
    EXPECT_TRUE(comparable(dir + "/" + name, h.mp4) == firstDone)
        << "the second run's change, cut short, was not taken back (" << (waited ? "it waited" : "it did not wait")
        << " for the first run); the record says " << undoRecord(dir + "/" + name, h.mp4);
}

// Another program removes the journal just before the run does, its change
// complete and synced: the change stands, whole, and is reported done.
TEST_P(HandsOver, AJournalRemovedByAnotherProgramLeavesAFinishedChange) {
    const Handover& h = GetParam();
    const pid_t held = holdFirst();
    ASSERT_GT(held, 0);
    for (const std::string& n : namesIn(dir))
        if (n.rfind(".quelmor-journal-", 0) == 0) fs::remove(dir + "/" + n);
    kill(held, SIGUSR1);
    const Outcome one = finish(held, logs + "/first");
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});
    EXPECT_TRUE(comparable(dir + "/" + name, h.mp4) == firstDone);
}

// The second run may find the first one's journal and be held, at each of
// its file-changing calls, while the first one removes it and ends: it must
// still make its change, and nothing may be left.
TEST_P(HandsOver, AJournalRemovedUnderTheNextRunsEyes) {
    const Handover& h = GetParam();
    const std::string report = root.file("second.report");
    int failures = 0, points = 0;
    // A few more points than its own calls: what it takes back comes first.
    for (long long j = 1; j <= second.changing + 3; ++j, ++points) {
        const pid_t held = holdFirst();
        ASSERT_GT(held, 0);
        std::error_code ec;
        fs::remove(report, ec);
        std::vector<std::string> words{KILLAT_BIN, "--changing", "--pause", std::to_string(j),
                                       "--report", report,       "--"};
        const std::vector<std::string> q = quelmorWith(secondArgs);
        words.insert(words.end(), q.begin(), q.end());
        const pid_t tracer = start(words, dir, logs + "/second");
        ASSERT_GT(tracer, 0);
        int status = 0;
        bool hasEnded = false;
        secondWaits(tracer, report, status, hasEnded);
        kill(held, SIGUSR1);
        const Outcome one = finish(held, logs + "/first");
        // Held now or later (after waiting for the first): let it go on.
        while (!hasEnded && !heldOrEnded(tracer, report, status, hasEnded)) usleep(1000);
        if (!hasEnded) kill(tracer, SIGUSR1);
        const Outcome two = finish(tracer, logs + "/second", hasEnded ? &status : nullptr);

        std::vector<std::string> problems;
        if (one.status != 0) problems.push_back("the first run exited " + std::to_string(one.status) + ": " + one.out);
        if (two.status != 0)
            problems.push_back("the second run exited " + std::to_string(two.status) + ": " + two.out + two.err);
        const std::vector<std::string> left = namesIn(dir);
        if (left != std::vector<std::string>{name}) problems.push_back("the folder holds: " + joined(left));
        if (comparable(dir + "/" + name, h.mp4) != bothDone)
            problems.push_back("the file is not changed by both runs; the record says " +
                               undoRecord(dir + "/" + name, h.mp4));
        if (!problems.empty() && ++failures <= 6) {
            std::string text;
            for (const auto& p : problems) text += "\n  " + p;
            ADD_FAILURE() << h.name << ": the second run held at its file-changing call " << j << ":" << text;
        }
    }
    EXPECT_EQ(failures, 0) << h.name << ": " << failures << " of " << points << " points went wrong";
    std::printf("[ arrives  ] %s: the second run held at %d points while the first removes its journal, %d failures\n",
                h.name, points, failures);
    std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Runs, HandsOver, ::testing::ValuesIn(kHandovers),
                         [](const ::testing::TestParamInfo<Handover>& i) { return std::string(i.param.name); });

// The same file named twice in one run.
struct Twice {
    const char* name;
    bool mp4;
    std::vector<std::string> options;
    const char* second;  // how the second name leads to the file: same, dot, absolute, symlink
};

void PrintTo(const Twice& t, std::ostream* os) { *os << t.name; }

const Twice kTwice[] = {
    {"mp3_same_name", false, {"-g", "1"}, "same"},         {"mp3_dot_name", false, {"-g", "1"}, "dot"},
    {"mp3_absolute_name", false, {"-g", "1"}, "absolute"}, {"mp3_symlink", false, {"-g", "1"}, "symlink"},
    {"mp3_temp_copy", false, {"-t", "-g", "1"}, "dot"},    {"mp3_track_gain", false, {"-r", "-c"}, "dot"},
    {"m4a_same_name", true, {"-g", "1"}, "same"},          {"m4a_dot_name", true, {"-g", "1"}, "dot"},
};

class NamedTwice : public ::testing::TestWithParam<Twice> {};

TEST_P(NamedTwice, TheFileIsChangedOnce) {
    const Twice& t = GetParam();
    TempDir root;
    const std::string fixture = makeFixture(root.file("fixture"), t.mp4);
    ASSERT_FALSE(fixture.empty());
    const std::string name = fs::path(fixture).filename().string();

    const std::string refDir = root.file("reference");
    freshCopies(refDir, {fixture});
    std::vector<std::string> args = t.options;
    args.push_back(name);
    const RunResult ref = runQuelmor(args, {}, refDir);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string refPath = refDir + "/" + name;
    const std::string refUndo = undoRecord(refPath, t.mp4);
    ASSERT_FALSE(refUndo.empty());

    const std::string dir = root.file("twice");
    freshCopies(dir, {fixture});
    const std::string kind = t.second;
    std::string second = name;
    if (kind == "dot") second = "./" + name;
    if (kind == "absolute") second = dir + "/" + name;
    if (kind == "symlink") {
        second = "link-" + name;
        fs::create_symlink(name, dir + "/" + second);
    }
    const std::vector<std::string> before = namesIn(dir);
    args.push_back(second);
    const RunResult r = runQuelmor(args, {}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(second), std::string::npos) << "the second name is not mentioned:\n" << r.err;
    EXPECT_EQ(namesIn(dir), before);

    const std::string path = dir + "/" + name;
    EXPECT_EQ(undoRecord(path, t.mp4), refUndo);
    if (t.mp4) {
        for (const char* item : {"replaygain_track_gain", "replaygain_track_peak", "replaygain_track_minmax"})
            EXPECT_EQ(aactest::mutagenItem(path, item), aactest::mutagenItem(refPath, item)) << item;
    } else {
        EXPECT_EQ(readApeItems(path), readApeItems(refPath)) << "the record is not that of one change";
    }
    const std::vector<float> want = decodedAudio(refPath, t.mp4);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(decodedAudio(path, t.mp4) == want) << "the audio is not changed exactly once";
}

INSTANTIATE_TEST_SUITE_P(Runs, NamedTwice, ::testing::ValuesIn(kTwice),
                         [](const ::testing::TestParamInfo<Twice>& i) { return std::string(i.param.name); });

}  // namespace
