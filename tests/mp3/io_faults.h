// Makes chosen stdio calls fail on chosen files, by defining the calls in
// the test program itself (they take precedence over the C library's).
// Include in exactly one test source of a program.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct IoFaults {
    enum Call { None, Seek, Write, Flush, Close, Rename, PWrite };
    Call failing = None;
    // The stream call fails on streams of this file (by inode) ...
    dev_t dev = 0;
    ino_t ino = 0;
    bool byInode = false;
    // ... or on streams of any other file in this folder (a new copy).
    std::string otherInFolder;
    int failAfter = 0;  // let this many matching calls pass first
    bool once = false;  // only the first failing call fails
    off_t fromOffset = 0;              // PWrite: only writes that start here or later fail
    std::vector<std::string> removed;  // every path given to remove/unlink
    std::vector<std::pair<std::string, std::string>> renamed;

    void failOn(Call c, const std::string& path, int after = 0) {
        clear();
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            dev = st.st_dev;
            ino = st.st_ino;
            byInode = true;
        }
        failing = c;
        failAfter = after;
    }
    void failOnCopyIn(Call c, const std::string& folder, const std::string& original) {
        failOn(c, original);
        byInode = false;
        otherInFolder = folder;
    }
    void clear() {
        failing = None;
        byInode = false;
        otherInFolder.clear();
        failAfter = 0;
        once = false;
        fromOffset = 0;
        removed.clear();
        renamed.clear();
    }
};

inline IoFaults ioFaults;

namespace io_faults_detail {

template <class F>
F real(const char* name) {
    // RTLD_NEXT skips the definition in this program; a plain call by name would come back to the
    // wrapper and recurse without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

inline bool matchesFd(int fd, IoFaults::Call c);

inline bool matches(FILE* f, IoFaults::Call c) {
    // fflush accepts a null stream, but fileno does not, so null goes straight to the real call.
    if (ioFaults.failing != c || !f || f == stdout || f == stderr) return false;
    return matchesFd(fileno(f), c);
}

inline bool matchesFd(int fd, IoFaults::Call c) {
    IoFaults& x = ioFaults;
    if (x.failing != c || fd <= 2) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    bool hit = false;
    if (x.byInode) {
        hit = st.st_dev == x.dev && st.st_ino == x.ino;
    } else if (!x.otherInFolder.empty()) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            const std::string t = target;
            // A named copy: not the run's journal, nor a file no name leads to.
            const bool copy =
                t.find("/.quelmor-journal-") == std::string::npos && t.find(" (deleted)") == std::string::npos;
            hit = copy && t.rfind(x.otherInFolder + "/", 0) == 0 && !(st.st_dev == x.dev && st.st_ino == x.ino);
        }
    }
    if (!hit) return false;
    if (x.failAfter > 0) {
        --x.failAfter;
        return false;
    }
    if (x.once) x.failing = IoFaults::None;
    return true;
}

}  // namespace io_faults_detail

extern "C" {

int fseek(FILE* f, long off, int whence) {
    static auto fn = io_faults_detail::real<int (*)(FILE*, long, int)>("fseek");
    if (io_faults_detail::matches(f, IoFaults::Seek)) {
        errno = EIO;
        return -1;
    }
    return fn(f, off, whence);
}

size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
    static auto fn = io_faults_detail::real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (io_faults_detail::matches(f, IoFaults::Write)) {
        errno = ENOSPC;
        return 0;
    }
    return fn(p, size, n, f);
}

int fflush(FILE* f) {
    static auto fn = io_faults_detail::real<int (*)(FILE*)>("fflush");
    if (io_faults_detail::matches(f, IoFaults::Flush)) {
        errno = EIO;
        return EOF;
    }
    return fn(f);
}

int fclose(FILE* f) {
    static auto fn = io_faults_detail::real<int (*)(FILE*)>("fclose");
    // Asked before the real close, because the descriptor is gone afterwards. The stream is still
    // closed; only the result is changed.
    const bool fail = io_faults_detail::matches(f, IoFaults::Close);
    const int r = fn(f);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return r;
}

ssize_t pwrite(int fd, const void* p, size_t n, off_t at) {
    static auto fn = io_faults_detail::real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (at >= ioFaults.fromOffset && io_faults_detail::matchesFd(fd, IoFaults::PWrite)) {
        errno = ENOSPC;
        return -1;
    }
    return fn(fd, p, n, at);
}

int rename(const char* from, const char* to) noexcept {
    static auto fn = io_faults_detail::real<int (*)(const char*, const char*)>("rename");
    // Recorded before the outcome is decided, so failed renames are listed too.
    ioFaults.renamed.emplace_back(from, to);
    if (ioFaults.failing == IoFaults::Rename) {
        errno = EXDEV;
        return -1;
    }
    return fn(from, to);
}

int remove(const char* path) noexcept {
    static auto fn = io_faults_detail::real<int (*)(const char*)>("remove");
    ioFaults.removed.emplace_back(path);
    return fn(path);
}

int unlink(const char* path) noexcept {
    static auto fn = io_faults_detail::real<int (*)(const char*)>("unlink");
    ioFaults.removed.emplace_back(path);
    return fn(path);
}

}  // extern "C"
