// Runs a program as a child process with a deadline, collecting its output and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace shelltest {

using Clock = std::chrono::steady_clock;

// A change to the environment the child inherits: set `name` to `value`, or remove it.
struct EnvChange {
    std::string name;
    bool remove = false;
    std::string value;
};

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        closeFd(out_);
        closeFd(err_);
    }

    // Starts argv[0] (searched on PATH) with stdin from /dev/null. False if it could not start.
    bool start(const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {})
    {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos)
                vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const EnvChange& c : env) {
            if (c.remove)
                vars.erase(c.name);
            else
                vars[c.name] = c.value;
        }
        std::vector<std::string> envStrings;
        for (auto& [k, v] : vars)
            envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argCopies = argv;
        for (auto& s : argCopies)
            args.push_back(s.data());
        args.push_back(nullptr);

        int outPipe[2], errPipe[2], execPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
            ::pipe2(execPipe, O_CLOEXEC) != 0)
            return false;
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            ::execvpe(args[0], args.data(), envp.data());
            char failed = 1;
            (void)!::write(execPipe[1], &failed, 1);
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        ::close(execPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
        char failed;
        bool started = ::read(execPipe[0], &failed, 1) == 0;  // closed on a successful exec
        ::close(execPipe[0]);
        if (!started) {
            wait(std::chrono::seconds(5));
            return false;
        }
        return true;
    }

    // Reads output until `text` has appeared on standard output or the deadline passes.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (out.find(text) == std::string::npos) {
            if (!pump(deadline))
                return out.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the child to end, reading its output. False if it had to be killed.
    bool wait(std::chrono::milliseconds limit)
    {
        auto deadline = Clock::now() + limit;
        while (pump(deadline)) {
        }
        bool inTime = true;
        while (!finished_) {
            int st;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                finished_ = true;
                status = st;
                break;
            }
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                finished_ = true;
                status = st;
                inTime = false;
                break;
            }
            ::usleep(20000);
        }
        return inTime;
    }

    bool signal(int sig) { return pid_ > 0 && !finished_ && ::kill(pid_, sig) == 0; }
    pid_t pid() const { return pid_; }
    bool exited() const { return finished_ && WIFEXITED(status); }
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    std::string out, err;
    int status = 0;

private:
    static void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Reads what is available before the deadline; false once both streams ended or time is up.
    bool pump(Clock::time_point deadline)
    {
        if (out_ < 0 && err_ < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n <= 0)
            return n == 0 ? false : true;
        readInto(fds[0], out_, out);
        readInto(fds[1], err_, err);
        return true;
    }

    static void readInto(const pollfd& p, int& fd, std::string& into)
    {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buf[4096];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0)
            into.append(buf, static_cast<size_t>(got));
        else
            closeFd(fd);
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool finished_ = false;
};

// Runs a program to its end; the status lands in the returned child.
inline bool runToEnd(Child& child, const std::vector<std::string>& argv,
                     const std::vector<EnvChange>& env, std::chrono::milliseconds limit)
{
    return child.start(argv, env) && child.wait(limit);
}

}  // namespace shelltest
