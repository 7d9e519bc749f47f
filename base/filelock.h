// The lock a run holds on each file it works on, so that two runs on the
// same file (or a run and a change it would not see) never interleave.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What a file is: device and inode, and the size and times that any write changes.
struct FileIdentity {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool sameFile(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
    bool unchanged(const FileIdentity& o) const {
        return sameFile(o) && size == o.size && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec &&
               ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
    }
};

bool identityOf(int fd, FileIdentity& id);
// The same for the file a name leads to (links followed).
bool identityOfName(const char* name, FileIdentity& id);

// An exclusive flock on the file a name leads to (links followed), held by
// one open descriptor. Another run that wants the file waits until it is
// let go; a rewrite that put a new file under the name while we waited is
// followed, so the lock is always on the file the name leads to now.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& o) noexcept;
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    enum class Result { Locked, NotRegular, CantOpen };
    // Opens and locks `name`; when another run holds the file, calls
    // beforeWait (if given) once and waits. NotRegular: not a regular file
    // (nothing is held); CantOpen: errno says why.
    Result acquire(const std::string& name, void (*beforeWait)(const std::string&) = nullptr);
    void release();
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The locked file as it is now.
    bool identity(FileIdentity& id) const;

    // Locks the new file open as `fd` (a copy about to be renamed over the
    // file), through a descriptor of its own, before any name leads to it.
    bool lockDescriptor(int fd);

    // A copy locked with lockDescriptor has replaced the file (dev, ino):
    // the run's lock on that file, where it holds one, now holds the copy,
    // so that no other run slips in between. Without one, the copy's lock
    // goes with `successor`.
    static void handOver(uint64_t dev, uint64_t ino, FileLock&& successor);

private:
    int fd_ = -1;
    uint64_t dev_ = 0, ino_ = 0;
    void hold(int fd);
};
