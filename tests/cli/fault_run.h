// Running quelmor under the conditions of a fault: as an unprivileged user
// (permission bits do not stop root), with a file-size limit, and with a
// time limit so that a hang shows as a failure instead of stopping the suite.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"

namespace fault_run {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// True when the tests run as root and so must drop to nobody for
// permission faults.
inline bool runningAsRoot() { return geteuid() == 0; }

struct Limits {
    bool unprivileged = false;  // as nobody when running as root
    long long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes; SIGXFSZ ignored
    int seconds = 60;              // killed after this long: status kHung
};

constexpr int kHung = -2;

// Runs quelmor with `args` in `workdir`; standard input is empty.
inline RunResult runLimited(const std::vector<std::string>& args, const std::string& workdir, const Limits& lim) {
    RunResult result;
    TempDir outDir;
    chmod(outDir.path().c_str(), 0777);
    const std::string outPath = outDir.file("out"), errPath = outDir.file("err");
    std::vector<std::string> words{quelmorPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(workdir.c_str()) != 0) _exit(126);
        if (lim.fileSizeLimit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit r{static_cast<rlim_t>(lim.fileSizeLimit), static_cast<rlim_t>(lim.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(124);
        }
        if (lim.unprivileged && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(123);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lim.seconds);
    bool hung = false;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto bytes = [](const std::string& p) {
        const std::vector<unsigned char> b = readFileBytes(p);
        return std::string(b.begin(), b.end());
    };
    result.out = bytes(outPath);
    result.err = bytes(errPath);
    if (hung)
        result.status = kHung;
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

// Why an unprivileged run cannot be made here, or "" when it can: as root
// the program must be reachable for nobody.
inline std::string unprivilegedRunProblem() {
    if (!runningAsRoot()) return "";
    TempDir any;
    chmod(any.path().c_str(), 0755);
    const RunResult r = runLimited({"-v"}, any.path(), Limits{.unprivileged = true});
    if (r.status == 123) return "cannot switch to user nobody";
    if (r.status == 127) return "user nobody cannot run " + quelmorPath();
    return "";
}

// Hands `path` to nobody when running as root, so that its permission bits
// are what an unprivileged run meets.
inline void giveToNobody(const std::string& path) {
    if (runningAsRoot() && lchown(path.c_str(), kNobody, kNogroup) != 0) { /* checked by the caller's outcome */ }
}

}  // namespace fault_run
