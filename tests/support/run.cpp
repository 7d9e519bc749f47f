// Runs a program with pipes on all three standard streams.
#include "support/run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The -1 left behind marks the stream as finished: the poll loop skips negative descriptors, and
// closing again does nothing.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     const std::string& workdir) {
    RunResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec drops every inherited pipe end when the child execs, while the dup2 copies on
    // 0, 1 and 2 lack the flag and stay open. Otherwise the child would hold the write end of its
    // own input and never see it end.
    if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // _exit leaves without flushing stdio buffers or running exit handlers copied from the
        // parent. A caller sees 126 for a folder that cannot be entered and 127 for a program that
        // cannot be started.
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, read would never
    // return 0 and the loop below would not finish.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
    // A child may exit before reading all its input. The write then fails with EPIPE and closes
    // inFd instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);

    size_t written = 0;
    if (input.empty()) closeFd(inFd);
    char chunk[65536];
    // Both outputs are polled together, so the child cannot stall on a full error pipe while the
    // parent waits for output. The loop ends once both are closed, even with input left over.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; ++k) {
            // Any event counts, hang-ups and errors included, as the read or write that follows
            // then reports the end or the failure.
            if (!fds[k].revents) continue;
            if (fds[k].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) closeFd(inFd);
            } else {
                const ssize_t r = read(fds[k].fd, chunk, sizeof chunk);
                if (r > 0) {
                    (fds[k].fd == outFd ? result.out : result.err).append(chunk, static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    closeFd(fds[k].fd == outFd ? outFd : errFd);
                }
            }
        }
    }
    closeFd(inFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137, as a shell would report it.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

std::string quelmorPath() { return QUELMOR_BIN; }

RunResult runQuelmor(const std::vector<std::string>& args, const std::string& input, const std::string& workdir) {
    return runProgram(quelmorPath(), args, input, workdir);
}

std::string buildToolPath(const std::string& name) { return std::string(QUELMOR_BUILD_DIR) + "/tools/" + name; }
