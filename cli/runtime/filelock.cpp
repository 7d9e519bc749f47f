#include "cli/runtime/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool identityOf(int fd, FileIdentity& id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    id.dev = uint64_t(st.st_dev);
    id.ino = uint64_t(st.st_ino);
    id.size = uint64_t(st.st_size);
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
    return true;
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void FileLock::release() {
    if (fd_ >= 0) close(fd_);  // closing the only descriptor lets the lock go
    fd_ = -1;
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
                fd_ = fd;
                return Result::Locked;
            }
            if (beforeWait) beforeWait(name);
            beforeWait = nullptr;
            int r;
            while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (r != 0) {
                fd_ = fd;
                return Result::Locked;
            }
        }
        // The holder may have put a new file under the name: lock that one.
        struct stat now;
        if (stat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            fd_ = fd;
            return Result::Locked;
        }
        close(fd);
    }
    errno = EAGAIN;
    return Result::CantOpen;
}
