// Runs that meet on one file. Several quelmor processes released at the same
// moment each change the same file by one step: they must take turns, so
// that the file ends changed by all of them, its record counting every step.
// And one run that names a file twice (under the same name, another path to
// it or a link) works on it once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crash/crash_util.h"

namespace {

using namespace crashtest;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Starts quelmor once for each argument list, all released together once
// every process is waiting, in `workdir`; waits for them all.
std::vector<Outcome> runTogether(const std::vector<std::vector<std::string>>& runs, const std::string& workdir,
                                 const std::string& logDir) {
    int gate[2];
    if (pipe(gate) != 0) return {};
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
        std::vector<std::string> words{quelmorPath()};
        words.insert(words.end(), runs[i].begin(), runs[i].end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string err = logDir + "/err" + std::to_string(i), out = logDir + "/out" + std::to_string(i);
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            close(gate[1]);
            const int in = open("/dev/null", O_RDONLY);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || chdir(workdir.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(gate[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // every process starts now
    std::vector<Outcome> outcomes(pids.size());
    for (size_t i = 0; i < pids.size(); ++i) {
        int st = 0;
        while (waitpid(pids[i], &st, 0) < 0 && errno == EINTR) {
        }
        outcomes[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        const Bytes o = readFileBytes(logDir + "/out" + std::to_string(i));
        const Bytes e = readFileBytes(logDir + "/err" + std::to_string(i));
        outcomes[i].out.assign(o.begin(), o.end());
        outcomes[i].err.assign(e.begin(), e.end());
        std::replace(outcomes[i].err.begin(), outcomes[i].err.end(), '\r', '\n');
    }
    return outcomes;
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
