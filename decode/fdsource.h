// A file read through a descriptor with positional reads and a position of
// its own, for the libraries that read through callbacks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace decode {

struct FdSource {
    int fd = -1;
    int64_t pos = 0;

    // Up to n bytes at the position; 0 at the end, -1 on an error.
    long read(void* p, size_t n) {
        for (;;) {
            const ssize_t got = pread(fd, p, n, static_cast<off_t>(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) pos += got;
            return static_cast<long>(got);
        }
    }
    int64_t size() const {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    // fseek's meaning; false when the position would be before the start.
    bool seek(int64_t offset, int whence) {
        int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : size();
        if (base < 0 || base + offset < 0) return false;
        pos = base + offset;
        return true;
    }
};

}  // namespace decode
