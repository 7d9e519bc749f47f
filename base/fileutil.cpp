/*
 * Wraps the POSIX calls needed around replacing a file: checking that it is a regular one, making
 * a copy beside it, moving data at explicit offsets, and carrying mode, owner and times over. Size
 * and permission checks go through openRegularFile, and createCopyStreamBeside builds on
 * createCopyBeside. Only SavedTimes keeps anything between calls: one set of times, from take to
 * putBack. The functions that return a stream save errno before cleaning up, so the caller sees
 * the first cause.
 */
#include "base/fileutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool SavedTimes::take(const char* filename) {
    struct stat st;
    saved_ = stat(filename, &st) == 0;
    if (saved_) {
        access_ = st.st_atim.tv_sec;
        accessNsec_ = st.st_atim.tv_nsec;
        modify_ = st.st_mtim.tv_sec;
        modifyNsec_ = st.st_mtim.tv_nsec;
    }
    return saved_;
}

void SavedTimes::putBack(const char* filename) {
    if (!saved_) return;
    // Cleared before the attempt, so a second call does nothing until take succeeds again, even if
    // setting the times failed.
    saved_ = false;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(access_);
    times[0].tv_nsec = static_cast<long>(accessNsec_);
    times[1].tv_sec = static_cast<time_t>(modify_);
    times[1].tv_nsec = static_cast<long>(modifyNsec_);
    utimensat(AT_FDCWD, filename, times, 0);
}

FILE* openRegularFile(const char* filename, const char* mode) {
    const bool update = std::strchr(mode, '+') != nullptr;
    // Non-blocking, so that opening a FIFO returns at once; it is refused below.
    const int fd = open(filename, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // The type is tested on the open descriptor, not on the name, so a rename in between cannot
    // swap in another file.
    const bool statted = fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        const int e = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = e;
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, mode);
    // fdopen owns the descriptor only on success; on failure it must be closed here.
    if (!f) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

bool mayModify(const char* filename) {
    FILE* f = openRegularFile(filename, "r+b");
    if (!f) return false;
    std::fclose(f);
    return true;
}

std::string replacementTarget(const char* filename) {
    struct stat st;
    // lstat examines the link itself, where stat would follow it. A dangling link makes realpath
    // fail and yields the name unchanged.
    if (lstat(filename, &st) != 0 || !S_ISLNK(st.st_mode)) return filename;
    char* resolved = realpath(filename, nullptr);
    if (!resolved) return filename;
    std::string target = resolved;
    std::free(resolved);
    return target;
}

int32_t getSizeOfFile(const char* filename) {
    FILE* f = openRegularFile(filename, "rb");
    if (!f) return 0;
    int32_t size = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long pos = std::ftell(f);
        // Clamped to the return type: with a 64-bit long, 3221225472 bytes are reported as
        // 2147483647. A failed ftell (-1) leaves 0.
        if (pos > 0) size = pos > INT32_MAX ? INT32_MAX : static_cast<int32_t>(pos);
    }
    std::fclose(f);
    return size;
}

bool preadAll(int fd, unsigned char* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        // Zero means end of file. After a short count the loop resumes: 60 of 100 bytes read at 50
        // leaves 40 to read at 110.
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

bool pwriteAll(int fd, const unsigned char* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

void syncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "a.mp3" gives ".", "/a.mp3" gives "/", and "/m/a.mp3" gives "/m".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (fsync(fd) != 0) { /* nothing more can be done for it here */ }
    close(fd);
}

int deleteFile(const char* filename) { return std::remove(filename) == 0 ? 0 : -1; }

int moveFile(const char* currentfilename, const char* newfilename) {
    return std::rename(currentfilename, newfilename) == 0 ? 0 : -1;
}

int copyFileMode(const char* reference, const char* path) {
    struct stat st;
    if (stat(reference, &st) != 0) return -1;
    // The owner first: chown may clear set-id bits, chmod then restores them.
    if (chown(path, st.st_uid, st.st_gid) != 0) {
        // An owner of -1 leaves the owner alone, so the group can still carry over when changing
        // the owner is refused.
        if (chown(path, static_cast<uid_t>(-1), st.st_gid) != 0) { /* keep ours */ }
    }
    return chmod(path, st.st_mode & 07777) == 0 ? 0 : -1;
}

int createCopyBeside(const std::string& target, const std::string& name) {
    struct stat st;
    const bool haveTarget = stat(target.c_str(), &st) == 0;
    // Created private first; the target's bits are applied once we own it.
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without a target to imitate, the new file keeps mode 0600 and still counts as success.
    if (fd < 0 || !haveTarget) return fd;
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) { /* keep ours */ }
    }
    fchmod(fd, st.st_mode & 07777);
    return fd;
}

FILE* createCopyStreamBeside(const std::string& target, const std::string& name) {
    int fd = createCopyBeside(target, name);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        close(fd);
        // Left in place, the empty file would make a retry under this name fail, because creation
        // is exclusive.
        std::remove(name.c_str());
        errno = e;
        return nullptr;
    }
    return f;
}
