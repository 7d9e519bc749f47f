// killat: runs a program under ptrace and counts the system calls it makes
// after its exec, or kills it with SIGKILL on entry to its k-th system call,
// so that this call never happens, or holds it there until killat gets
// SIGUSR1. The crash tests use it to stop a change at every point where it
// touches the file system, and to let another run meet it there.
//
//   killat [--changing | --opens NAME] [--kill K | --pause K | --fail K ERRNO | --signal K SIG] [--list] [--report
//   FILE]
//          -- PROGRAM [ARGS...]
//
// --fail makes call K fail with ERRNO (a number) without running it, as a
// full disk or a failing device would, and lets the program go on; --signal
// sends it SIG (a number) on entry to call K and lets it go on (for signals
// it can hold back or catch).
//
// Calls are numbered from 1 in the order the program enters them. With
// --changing, K counts only the calls that change files (writes to
// descriptors above 2, renames, links, unlinks, truncation, allocation,
// syncs, opens that create or truncate, changes of modes, owners, times
// and attributes; writes to pipes, sockets and devices are left out);
// with --opens NAME, K counts only the opens (open, openat) of a path whose
// last part is NAME; otherwise it counts every call.
//
// The report (standard error without --report) has the lines
//   syscalls N        calls entered (the one killed included)
//   changing M        of them file-changing
//   opens O           with --opens: the opens of NAME (when not killed)
//   change J I DESC   with --list: the J-th file-changing call is call I
//   killed I J DESC   the program was killed on entry to call I (J-th changing)
//   paused I J DESC   the program is held on entry to call I (written at once)
//   exit S | signal S how the program ended otherwise
//   no-ptrace TEXT    tracing is not permitted here (exit status 125)
// The exit status is the program's, 128 + 9 when it was killed, 125 when
// it could not be traced and 127 when it could not be started.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kNoPtrace = 125;
constexpr int kNoExec = 127;

struct Options {
    bool changingOnly = false;
    std::string opensOf;  // --opens: K counts the opens of this name only
    bool list = false;
    long long killAt = 0;  // 0: count only
    bool pause = false;    // hold the program at killAt instead
    int failErrno = 0;     // make call killAt fail with this errno instead
    int signal = 0;        // send this signal at call killAt instead
    const char* report = nullptr;
    char** argv = nullptr;
};

int usage() {
    fprintf(
        stderr,
        "usage: killat [--changing | --opens NAME] [--kill K | --pause K | --fail K ERRNO | --signal K SIG] [--list]\n"
        "              [--report FILE] -- PROGRAM [ARGS...]\n");
    return 2;
}

// What the tracer can see of the traced program.
pid_t child = -1;

std::string readString(uint64_t addr) {
    std::string s;
    if (!addr) return "(null)";
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(child));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(addr));
    close(fd);
    if (n <= 0) return "?";
    s.assign(buf, strnlen(buf, static_cast<size_t>(n)));
    return s;
}

std::string fdName(uint64_t fd) {
    char path[64], target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(child), static_cast<int>(fd));
    const ssize_t n = readlink(path, target, sizeof target - 1);
    char s[32];
    snprintf(s, sizeof s, "fd %d", static_cast<int>(fd));
    std::string name = s;
    if (n > 0) name.append(" ").append(target, static_cast<size_t>(n));
    return name;
}

std::string dirfdPath(uint64_t dirfd, uint64_t addr) {
    std::string p = readString(addr);
    if (static_cast<int>(dirfd) == AT_FDCWD || p.empty() || p[0] == '/') return p;
    std::string in = "[";
    in.append(fdName(dirfd)).append("] ").append(p);
    return in;
}

// Writes count when they go to a file: not to standard output or error, a
// pipe or a socket (the sanitizers' runtime talks through pipes).
bool writesFile(uint64_t fd) {
    if (fd <= 2) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(child), static_cast<int>(fd));
    struct stat st;
    return stat(path, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

bool createsOrTruncates(uint64_t flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A description when the call changes files; empty otherwise.
std::string changingCall(uint64_t nr, const uint64_t* a) {
    auto fdCall = [&](const char* name, uint64_t fd) { return std::string(name) + " " + fdName(fd); };
    switch (nr) {
    case SYS_write:
        return writesFile(a[0]) ? fdCall("write", a[0]) : "";
    case SYS_pwrite64:
        return writesFile(a[0]) ? fdCall("pwrite64", a[0]) + " @" + std::to_string(a[3]) : "";
    case SYS_writev:
        return writesFile(a[0]) ? fdCall("writev", a[0]) : "";
    case SYS_pwritev:
        return writesFile(a[0]) ? fdCall("pwritev", a[0]) : "";
    case SYS_pwritev2:
        return writesFile(a[0]) ? fdCall("pwritev2", a[0]) : "";
    case SYS_sendfile:
        return writesFile(a[0]) ? fdCall("sendfile", a[0]) : "";
    case SYS_copy_file_range:
        return writesFile(a[2]) ? fdCall("copy_file_range", a[2]) : "";
    case SYS_ftruncate:
        return fdCall("ftruncate", a[0]) + " to " + std::to_string(a[1]);
    case SYS_fallocate:
        return fdCall("fallocate", a[0]);
    case SYS_fsync:
        return fdCall("fsync", a[0]);
    case SYS_fdatasync:
        return fdCall("fdatasync", a[0]);
    case SYS_sync_file_range:
        return fdCall("sync_file_range", a[0]);
    case SYS_fchmod:
        return fdCall("fchmod", a[0]);
    case SYS_fchown:
        return fdCall("fchown", a[0]);
    case SYS_fsetxattr:
        return fdCall("fsetxattr", a[0]);
    case SYS_fremovexattr:
        return fdCall("fremovexattr", a[0]);
    case SYS_openat:
        return createsOrTruncates(a[2]) ? "openat " + dirfdPath(a[0], a[1]) : "";
    case SYS_openat2:
        return "openat2 " + dirfdPath(a[0], a[1]);
    case SYS_renameat:
        return "renameat " + dirfdPath(a[0], a[1]) + " -> " + dirfdPath(a[2], a[3]);
    case SYS_renameat2:
        return "renameat2 " + dirfdPath(a[0], a[1]) + " -> " + dirfdPath(a[2], a[3]);
    case SYS_linkat:
        return "linkat " + dirfdPath(a[0], a[1]) + " -> " + dirfdPath(a[2], a[3]);
    case SYS_symlinkat:
        return "symlinkat " + dirfdPath(a[1], a[2]);
    case SYS_unlinkat:
        return "unlinkat " + dirfdPath(a[0], a[1]);
    case SYS_mkdirat:
        return "mkdirat " + dirfdPath(a[0], a[1]);
    case SYS_fchmodat:
        return "fchmodat " + dirfdPath(a[0], a[1]);
    case SYS_fchownat:
        return "fchownat " + dirfdPath(a[0], a[1]);
    case SYS_utimensat:
        return "utimensat " + (a[1] ? dirfdPath(a[0], a[1]) : fdName(a[0]));
    case SYS_truncate:
        return "truncate " + readString(a[0]);
    case SYS_setxattr:
        return "setxattr " + readString(a[0]);
    case SYS_lsetxattr:
        return "lsetxattr " + readString(a[0]);
    case SYS_removexattr:
        return "removexattr " + readString(a[0]);
    case SYS_lremovexattr:
        return "lremovexattr " + readString(a[0]);
#ifdef SYS_open
    case SYS_open:
        return createsOrTruncates(a[1]) ? "open " + readString(a[0]) : "";
    case SYS_creat:
        return "creat " + readString(a[0]);
    case SYS_rename:
        return "rename " + readString(a[0]) + " -> " + readString(a[1]);
    case SYS_link:
        return "link " + readString(a[0]) + " -> " + readString(a[1]);
    case SYS_symlink:
        return "symlink " + readString(a[1]);
    case SYS_unlink:
        return "unlink " + readString(a[0]);
    case SYS_rmdir:
        return "rmdir " + readString(a[0]);
    case SYS_mkdir:
        return "mkdir " + readString(a[0]);
    case SYS_chmod:
        return "chmod " + readString(a[0]);
    case SYS_chown:
        return "chown " + readString(a[0]);
    case SYS_lchown:
        return "lchown " + readString(a[0]);
    case SYS_utime:
        return "utime " + readString(a[0]);
    case SYS_utimes:
        return "utimes " + readString(a[0]);
    case SYS_futimesat:
        return "futimesat " + dirfdPath(a[0], a[1]);
#endif
    default:
        return "";
    }
}

std::string callName(uint64_t nr, const uint64_t* a) {
    std::string d = changingCall(nr, a);
    return d.empty() ? "syscall " + std::to_string(nr) : d;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--changing") {
            opt.changingOnly = true;
        } else if (a == "--opens" && i + 1 < argc) {
            opt.opensOf = argv[++i];
        } else if (a == "--list") {
            opt.list = true;
        } else if ((a == "--kill" || a == "--pause") && i + 1 < argc) {
            if (opt.killAt) return usage();
            opt.pause = a == "--pause";
            opt.killAt = atoll(argv[++i]);
            if (opt.killAt <= 0) return usage();
        } else if ((a == "--fail" || a == "--signal") && i + 2 < argc) {
            if (opt.killAt) return usage();
            opt.killAt = atoll(argv[++i]);
            (a == "--fail" ? opt.failErrno : opt.signal) = atoi(argv[++i]);
            if (opt.killAt <= 0 || opt.failErrno < 0 || opt.signal < 0) return usage();
#if !defined(__x86_64__)
            if (opt.failErrno) {
                fprintf(stderr, "killat: --fail is only made for x86-64\n");
                return kNoPtrace;
            }
#endif
        } else if (a == "--report" && i + 1 < argc) {
            opt.report = argv[++i];
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    opt.argv = argv + i;

    FILE* report = stderr;
    if (opt.report) {
        const int fd = open(opt.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        report = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!report) {
            fprintf(stderr, "killat: cannot write %s: %s\n", opt.report, strerror(errno));
            return 2;
        }
    }

    // Tracer and program take turns at every call; on one processor the turn
    // passes without waking another, several times faster than across two.
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }

    // SIGUSR1 ends a pause; blocked from now on so that an early one waits.
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    sigprocmask(SIG_BLOCK, &resume, nullptr);

    // The child tells through this pipe why it could not be traced.
    int why[2];
    if (pipe2(why, O_CLOEXEC) != 0) return 2;
    child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        close(why[0]);
        sigprocmask(SIG_UNBLOCK, &resume, nullptr);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            const int e = errno;
            if (write(why[1], &e, sizeof e) < 0) {
            }
            _exit(kNoPtrace);
        }
        // LeakSanitizer stops the world with ptrace, which a process that is
        // already traced cannot do: leaks are looked for in untraced runs.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        raise(SIGSTOP);
        execvp(opt.argv[0], opt.argv);
        _exit(kNoExec);
    }
    close(why[1]);

    auto finish = [&](int code) {
        fflush(report);
        return code;
    };

    int status = 0;
    if (waitpid(child, &status, 0) != child) return 2;
    if (!WIFSTOPPED(status)) {
        int e = 0;
        if (read(why[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
            fprintf(report, "no-ptrace %s\n", strerror(e));
            return finish(kNoPtrace);
        }
        fprintf(report, "exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return finish(kNoExec);
    }
    close(why[0]);
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC)) != 0) {
        fprintf(report, "no-ptrace %s\n", strerror(errno));
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return finish(kNoPtrace);
    }

    bool execed = false;
    bool failing = false;  // the call being made to fail is under way
    long long calls = 0, changing = 0, opens = 0;
    int inject = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(inject))) != 0 &&
            errno != ESRCH)
            break;
        inject = 0;
        if (waitpid(child, &status, 0) != child) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
            execed = true;
            continue;
        }
        if (sig != (SIGTRAP | 0x80)) {
            // A signal on its way to the program: let it through.
            if (sig != SIGTRAP && sig != SIGSTOP) inject = sig;
            continue;
        }
        if (!execed) continue;
#if defined(__x86_64__)
        if (failing) {
            // The exit of the call made void: it returns the error.
            user_regs_struct regs;
            if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) == 0) {
                regs.rax = static_cast<unsigned long long>(-static_cast<long long>(opt.failErrno));
                ptrace(PTRACE_SETREGS, child, nullptr, &regs);
            }
            failing = false;
            continue;
        }
#endif
        __ptrace_syscall_info info;
        memset(&info, 0, sizeof info);
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0) continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        ++calls;
        const std::string change = changingCall(info.entry.nr, info.entry.args);
        if (!change.empty()) {
            ++changing;
            if (opt.list) fprintf(report, "change %lld %lld %s\n", changing, calls, change.c_str());
        }
        bool opensName = false;
        if (!opt.opensOf.empty() && (info.entry.nr == SYS_openat || info.entry.nr == SYS_open)) {
            const std::string path = readString(info.entry.args[info.entry.nr == SYS_openat ? 1 : 0]);
            const size_t slash = path.rfind('/');
            opensName = (slash == std::string::npos ? path : path.substr(slash + 1)) == opt.opensOf;
            if (opensName) ++opens;
        }
        const bool hit = opt.killAt > 0 && (opt.changingOnly       ? !change.empty() && changing == opt.killAt
                                            : !opt.opensOf.empty() ? opensName && opens == opt.killAt
                                                                   : calls == opt.killAt);
        if (hit && opt.pause) {
            fprintf(report, "paused %lld %lld %s\n", calls, changing,
                    change.empty() ? callName(info.entry.nr, info.entry.args).c_str() : change.c_str());
            fflush(report);
            int got = 0;
            while (sigwait(&resume, &got) != 0) {
            }
        } else if (hit && opt.failErrno) {
#if defined(__x86_64__)
            fprintf(report, "failed %lld %lld %s\n", calls, changing,
                    change.empty() ? callName(info.entry.nr, info.entry.args).c_str() : change.c_str());
            user_regs_struct regs;
            if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) == 0) {
                regs.orig_rax = static_cast<unsigned long long>(-1);  // no such call: nothing is done
                ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                failing = true;
            }
#endif
        } else if (hit && opt.signal) {
            fprintf(report, "signalled %lld %lld %s\n", calls, changing,
                    change.empty() ? callName(info.entry.nr, info.entry.args).c_str() : change.c_str());
            kill(child, opt.signal);
        } else if (hit) {
            fprintf(report, "killed %lld %lld %s\n", calls, changing,
                    change.empty() ? callName(info.entry.nr, info.entry.args).c_str() : change.c_str());
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
            }
            fprintf(report, "syscalls %lld\nchanging %lld\n", calls, changing);
            return finish(128 + SIGKILL);
        }
    }
    fprintf(report, "syscalls %lld\nchanging %lld\n", calls, changing);
    if (!opt.opensOf.empty()) fprintf(report, "opens %lld\n", opens);
    if (!execed) {
        fprintf(report, "exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return finish(kNoExec);
    }
    if (WIFSIGNALED(status)) {
        fprintf(report, "signal %d\n", WTERMSIG(status));
        return finish(128 + WTERMSIG(status));
    }
    fprintf(report, "exit %d\n", WEXITSTATUS(status));
    return finish(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}
