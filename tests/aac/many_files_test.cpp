// Runs over more MP4 files than the process may hold open at once, and files
// that are replaced or changed between the setup pass and their turn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aac/aacengine.h"
#include "aac/aacfile.h"
#include "aac_test_util.h"
#include "cli/runtime/settings.h"
#include "support/run.h"

using namespace aactest;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Tells what the engine reports as the program does.
StdioReport stdio;

constexpr int kOpenFileLimit = 64;
constexpr int kFiles = 100;

// quelmor with the open-file limit lowered to `limit`.
RunResult runLimited(int limit, const std::vector<std::string>& args, const std::string& workdir) {
    std::vector<std::string> a = {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                                  quelmorPath()};
    a.insert(a.end(), args.begin(), args.end());
    return runProgram("/bin/sh", a, {}, workdir);
}

// One freeform item of every file, read by python3-mutagen in one go: a line per file.
std::vector<std::string> mutagenItems(const std::vector<std::string>& paths, const std::string& name) {
    std::string cmd = "/usr/bin/python3 -c ";
    cmd += q("import sys\nfrom mutagen.mp4 import MP4\nk='----:com.apple.iTunes:'+sys.argv[1]\n"
             "for p in sys.argv[2:]:\n v=(MP4(p).tags or {}).get(k)\n"
             " print('ABSENT' if v is None else b'|'.join(bytes(x) for x in v).decode())");
    cmd.append(" ").append(q(name));
    for (const auto& p : paths) cmd.append(" ").append(q(p));
    std::vector<std::string> lines;
    std::istringstream in(sh(cmd).out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class ManyFiles : public testing::Test {
protected:
    void SetUp() override {
        resetRunSettings();
    }

    static M4aSpec shortSpec(double level = 0.25) {
        M4aSpec s;
        s.seconds = 0.5;
        s.level = level;
        return s;
    }

    TempDir dir;
};

TEST_F(ManyFiles, RunOverMoreFilesThanMayBeOpenChangesEveryOne) {
    const RunResult limit = runProgram("/bin/sh", {"-c", "ulimit -n " + std::to_string(kOpenFileLimit) + " && ulimit -n"});
    ASSERT_EQ(limit.out, std::to_string(kOpenFileLimit) + "\n") << "the limit cannot be lowered here";
    const std::string source = cachedM4a(shortSpec());
    ASSERT_FALSE(source.empty());

    struct Case {
        const char* label;
        std::vector<std::string> options;
        const char* item;      // an item every file must have afterwards
        const char* expected;  // its text; nullptr: any
    };
    const Case cases[] = {
        {"fixed change", {"-q", "-g", "1"}, "replaygain_undo", "-1,-1"},
        {"analysis", {"-q"}, "replaygain_track_gain", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> names, paths;
        for (int i = 0; i < kFiles; ++i) {
            char n[16];
            std::snprintf(n, sizeof n, "f%03d.m4a", i);
            names.push_back(n);
            paths.push_back(copyOf(source, dir.file(n)));
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), names.begin(), names.end());
        const RunResult r = runLimited(kOpenFileLimit, args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Can't open"), std::string::npos) << r.out;
        const auto items = mutagenItems(paths, c.item);
        ASSERT_EQ(items.size(), paths.size());
        for (int i = 0; i < kFiles; ++i) {
            SCOPED_TRACE(names[size_t(i)]);
            EXPECT_NE(items[size_t(i)], "ABSENT");
            if (c.expected) {
                EXPECT_EQ(items[size_t(i)], c.expected);
            }
        }
        // The audio of the last file was changed too, not only its items.
        if (std::string(c.label) == "fixed change") {
            EXPECT_NE(decode(paths.back()), decode(source));
        }
        EXPECT_TRUE(tempFiles(dir.path()).empty());
        for (const auto& p : paths) fs::remove(p);
    }
}

// A file that is not the one read at open any more, at each point where the
// engine goes back to it: the walk of a change, the copy after a walk, and
// the copy for items alone.
TEST_F(ManyFiles, FileReplacedOrChangedAfterOpenIsRefusedAndLeftAlone) {
    const std::string source = cachedM4a(shortSpec());
    const std::string other = cachedM4a(shortSpec(0.1));
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(other.empty());

    enum class Step { Change, WalkThenChange, ItemsOnly };
    struct Case {
        const char* label;
        Step step;
        bool inPlace;  // the same file grown by a box instead of another file renamed over it
    };
    const Case cases[] = {
        {"replaced before the walk", Step::Change, false},
        {"grown before the walk", Step::Change, true},
        {"replaced between walk and copy", Step::WalkThenChange, false},
        {"grown between walk and copy", Step::WalkThenChange, true},
        {"replaced before the items are written", Step::ItemsOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        resetRunSettings();
        const std::string path = copyOf(source, dir.file("song.m4a"));
        GainData* gh = nullptr;
        CaptureStderr();
        ASSERT_EQ(aac_open(path.c_str(), 0, stdio, &gh), 0);
        ASSERT_NE(gh, nullptr);
        if (c.step == Step::WalkThenChange) {
            EXPECT_EQ(aac_compute_peak(gh, nullptr, nullptr, nullptr, nullptr), 0);
        }
        if (c.inPlace) {
            appendBox(path, "free", 16);
        } else {
            copyOf(other, dir.file("next.m4a"));
            ASSERT_EQ(std::rename(dir.file("next.m4a").c_str(), path.c_str()), 0);
        }
        const auto now = bytesOf(path);
        CaptureStdout();
        if (c.step == Step::ItemsOnly)
            aac_set_tag_float(gh, replaygain_track_gain, -3.0);
        else
            EXPECT_NE(aac_modify_gain(gh, 1, 1, nullptr), 0);
        aac_set_tag_int_2(gh, replaygain_undo, -1, -1);
        aac_close(gh);
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        EXPECT_NE((out + err).find("replaced or changed after it was read"), std::string::npos) << out << err;
        EXPECT_EQ(runStatus.gSuccess, c.step == Step::Change ? 1 : 0) << out;
        EXPECT_EQ(bytesOf(path), now);
        EXPECT_TRUE(tempFiles(dir.path()).empty());
    }
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Handles waiting for their turn, walked, changed or holding items hold no descriptor.
TEST_F(ManyFiles, IdleHandlesHoldNoDescriptor) {
    const std::string source = cachedM4a(shortSpec());
    ASSERT_FALSE(source.empty());
    CaptureStderr();  // before counting: capturing holds a descriptor of its own
    const size_t before = openDescriptors();
    std::vector<GainData*> handles;
    for (int i = 0; i < 8; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "h%d.m4a", i);
        GainData* gh = nullptr;
        EXPECT_EQ(aac_open(copyOf(source, dir.file(name)).c_str(), 0, stdio, &gh), 0);
        handles.push_back(gh);
    }
    EXPECT_EQ(openDescriptors(), before) << "after open";
    for (size_t i = 0; i < handles.size(); ++i) {
        if (i % 2) {
            EXPECT_EQ(aac_modify_gain(handles[i], 1, 1, nullptr), 0);
            aac_set_tag_int_2(handles[i], replaygain_undo, -1, -1);
        } else {
            EXPECT_EQ(aac_compute_peak(handles[i], nullptr, nullptr, nullptr, nullptr), 0);
        }
    }
    EXPECT_EQ(openDescriptors(), before) << "after walks and changes";
    for (GainData* gh : handles) aac_close(gh);
    EXPECT_EQ(openDescriptors(), before) << "after close";
    GetCapturedStderr();
    EXPECT_EQ(mutagenItem(dir.file("h1.m4a"), "replaygain_undo"), "-1,-1");
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// The file is read again at close for the rewrite: one changed under the
// engine since the change is not rewritten and keeps its content.
TEST_F(ManyFiles, FileChangedUnderTheEngineIsNotRewritten) {
    const std::string path = copyOf(cachedM4a(shortSpec()), dir.file("c.m4a"));
    GainData* gh = nullptr;
    CaptureStderr();
    ASSERT_EQ(aac_open(path.c_str(), 0, stdio, &gh), 0);
    ASSERT_EQ(aac_modify_gain(gh, 1, 1, nullptr), 0);
    GetCapturedStderr();
    appendBox(path, "free", 16);
    const auto bytes = bytesOf(path);
    CaptureStdout();
    aac_close(gh);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error: could not rewrite " + path + ": ", 0), 0u) << out;
    EXPECT_NE(out.find("replaced or changed after it was read"), std::string::npos) << out;
    EXPECT_EQ(runStatus.gSuccess, 0);
    EXPECT_EQ(bytesOf(path), bytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

// Runs quelmor in `workdir`, waits until it asks the clipping question,
// calls `atQuestion`, answers `answer` and collects the rest.
template <typename F>
RunResult runThroughQuestion(const std::vector<std::string>& args, const std::string& workdir, F atQuestion,
                             const std::string& answer) {
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
    std::vector<std::string> all = {quelmorPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(workdir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    bool asked = false;
    int fds[2] = {out[0], err[0]};
    char buf[4096];
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        int n = 0;
        for (int fd : fds)
            if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        if (poll(p, nfds_t(n), 60000) <= 0) break;  // a program that hangs fails the test, not the suite
        for (int k = 0; k < n; ++k) {
            if (!p[k].revents) continue;
            const ssize_t r = read(p[k].fd, buf, sizeof buf);
            const bool isOut = p[k].fd == fds[0];
            if (r <= 0) {
                close(p[k].fd);
                fds[isOut ? 0 : 1] = -1;
                continue;
            }
            (isOut ? result.out : result.err).append(buf, size_t(r));
        }
        if (!asked && result.err.find("Make change? [y/n]:") != std::string::npos) {
            asked = true;
            atQuestion();
            if (write(in[1], answer.data(), answer.size()) < 0) break;
            close(in[1]);
            in[1] = -1;
        }
    }
    if (in[1] >= 0) close(in[1]);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (!asked) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST_F(ManyFiles, FileReplacedBeforeItsTurnIsRefusedThroughTheProgram) {
    const std::string source = cachedM4a(shortSpec());
    const std::string other = cachedM4a(shortSpec(0.1));
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(other.empty());
    const std::string first = copyOf(source, dir.file("a.m4a"));
    const std::string victim = copyOf(source, dir.file("b.m4a"));
    const auto firstBytes = bytesOf(first);
    // The first file's raised change clips, so the run waits for an answer
    // after the setup pass and before the second file's turn.
    const RunResult r = runThroughQuestion(
        {"-r", "-d", "20", "a.m4a", "b.m4a"}, dir.path(),
        [&] {
            copyOf(other, dir.file("new.m4a"));
            fs::rename(dir.file("new.m4a"), victim);
        },
        "n\n");
    ASSERT_NE(r.err.find("Make change? [y/n]:"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("b.m4a was replaced or changed after it was read"), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(victim), bytesOf(other));
    EXPECT_EQ(bytesOf(first), firstBytes);
    EXPECT_TRUE(tempFiles(dir.path()).empty());
}

}  // namespace
