#include "base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

// The locks this process holds, so that a lock can follow its file when a
// copy is renamed over it. Threads that work on different files may take and
// let go of locks at once; a hand-over moves a lock while the list is held.
struct HeldLocks {
    std::recursive_mutex guard;
    std::vector<FileLock*> locks;
};

HeldLocks& heldLocks() {
    static HeldLocks held;
    return held;
}

void noteLock(FileLock* l) {
    HeldLocks& h = heldLocks();
    const std::lock_guard<std::recursive_mutex> hold(h.guard);
    h.locks.push_back(l);
}

void forgetLock(FileLock* l) {
    HeldLocks& h = heldLocks();
    const std::lock_guard<std::recursive_mutex> hold(h.guard);
    h.locks.erase(std::remove(h.locks.begin(), h.locks.end(), l), h.locks.end());
}

}  // namespace

namespace {

void fillIdentity(const struct stat& st, FileIdentity& id) {
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    id.size = uint64_t(st.st_size);
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
}

}  // namespace

bool identityOf(int fd, FileIdentity& id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    fillIdentity(st, id);
    return true;
}

bool identityOfName(const char* name, FileIdentity& id) {
    struct stat st;
    if (stat(name, &st) != 0) return false;
    fillIdentity(st, id);
    return true;
}

FileLock::FileLock(FileLock&& o) noexcept { *this = std::move(o); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        if (o.fd_ >= 0) {
            fd_ = o.fd_;
            dev_ = o.dev_;
            ino_ = o.ino_;
            o.fd_ = -1;
            forgetLock(&o);
            noteLock(this);
        }
    }
    return *this;
}

void FileLock::hold(int fd) {
    fd_ = fd;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        dev_ = uint64_t(st.st_dev);
        ino_ = uint64_t(st.st_ino);
    }
    noteLock(this);
}

void FileLock::release() {
    if (fd_ < 0) return;
    forgetLock(this);
    close(fd_);  // closing the last descriptor of the open file lets the lock go
    fd_ = -1;
}

bool FileLock::lockDescriptor(int fd) {
    release();
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return false;
    int r;
    while ((r = flock(own, LOCK_EX)) != 0 && errno == EINTR) {
    }
    hold(own);
    return r == 0;
}

void FileLock::handOver(uint64_t dev, uint64_t ino, FileLock&& successor) {
    HeldLocks& h = heldLocks();
    const std::lock_guard<std::recursive_mutex> hold(h.guard);
    for (FileLock* l : h.locks) {
        if (l != &successor && l->dev_ == dev && l->ino_ == ino) {
            *l = std::move(successor);
            return;
        }
    }
    successor.release();
}

bool FileLock::identity(FileIdentity& id) const { return fd_ >= 0 && identityOf(fd_, id); }

FileLock::Result FileLock::acquire(const std::string& name, void (*beforeWait)(const std::string&)) {
    release();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Read-only and non-blocking: a lock needs no write permission, and a
        // FIFO must not stop the run.
        const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Result::CantOpen;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return Result::NotRegular;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                // File systems without locks: nothing to wait for.
                hold(fd);
                return Result::Locked;
            }
            if (beforeWait) beforeWait(name);
            beforeWait = nullptr;
            int r;
            while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (r != 0) {
                hold(fd);
                return Result::Locked;
            }
        }
        // The holder may have put a new file under the name: lock that one.
        struct stat now;
        if (stat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            hold(fd);
            return Result::Locked;
        }
        close(fd);
    }
    errno = EAGAIN;
    return Result::CantOpen;
}
